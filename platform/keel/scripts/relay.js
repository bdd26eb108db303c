// keel's relay: isolated world, every frame, document start. Page code cannot see this world.
// It mints the document's token, registers it with the frame's origin, hands it to the main
// world of its own frame, and lets the token go when the document is hidden for good.
// The @@NAME@@ placeholders are filled in once per run.
(function () {
  'use strict';
  var KEY = '@@KEY@@', REQ = '@@REQ@@', RES = '@@RES@@';
  var doc = document;
  var registrar = window.webkit.messageHandlers['@@REGISTRAR@@'];
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var token = '';
  for (var i = 0; i < bytes.length; i++) token += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  // The document's own origin: inherited by about:blank and srcdoc frames, "null" when opaque.
  var origin = typeof window.origin === 'string' ? window.origin : location.origin;
  var top = window.top === window ? '1' : '0';
  var registered = false;
  function tell(s) { doc.dispatchEvent(new CustomEvent(RES, { detail: s })); }
  doc.addEventListener(REQ, function (e) {
    if (e.detail !== 'H') return;
    tell('T' + token);
    if (registered) tell('O');
  });
  tell('T' + token);
  registrar.postMessage(KEY + top + origin + '\n' + token).then(function () {
    registered = true;
    tell('O');
  }, function () {});
  window.addEventListener('pagehide', function (e) {
    if (!e.persisted) registrar.postMessage(KEY + 'X' + token);
  });
})();
