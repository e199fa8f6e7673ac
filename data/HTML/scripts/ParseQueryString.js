// Helpers of the computer details report: the page's query parameters, its buttons and the
// page commands it hands to the program (through the status text, as every local page does).
var s_sButtonPath = "img/buttons/";
var s_aButtons = [];

function GetParam(name) {
  var query = window.location.search.substring(1).split("&");
  for (var i = 0; i < query.length; i++) {
    var pair = query[i].split("=");
    if (decodeURIComponent(pair[0]) == name)
      return pair.length > 1 ? decodeURIComponent(pair[1].replace(/\+/g, " ")) : "";
  }
  return "";
}

// Buttons are made once the page is there; the page asks for them while its head is read.
function ButtonCreate(id, width) {
  s_aButtons.push([id, width]);
}

document.addEventListener("DOMContentLoaded", function () {
  for (var i = 0; i < s_aButtons.length; i++) {
    var button = document.getElementById(s_aButtons[i][0]);
    if (button)
      button.style.width = s_aButtons[i][1] + "px";
  }
});

function ButtonOnMouseOver() {
  var target = window.event ? window.event.target : null;
  if (target && target.classList)
    target.classList.add("hover");
}

function ButtonOnMouseOut() {
  var target = window.event ? window.event.target : null;
  if (target && target.classList)
    target.classList.remove("hover");
}

function GoApp(command) {
  window.status = command;
}
