// Shows the values the program passed in the page's query (result code, serial number, model)
// in the elements that name them with data-query, as text.
(function () {
  var values = new URLSearchParams(window.location.search);
  document.querySelectorAll('[data-query]').forEach(function (element) {
    var value = values.get(element.getAttribute('data-query'));
    if (value) element.textContent = value;
  });
})();
