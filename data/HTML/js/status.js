// A link with a data-status phrase tells the program what to do by setting the status text.
document.addEventListener('click', function (event) {
  var link = event.target.closest('[data-status]');
  if (!link) return;
  event.preventDefault();
  window.status = link.getAttribute('data-status');
});
