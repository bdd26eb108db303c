// keel's page script: main world, every frame, document start. Defines window.__KEEL__. Holds
// the invoke key and its frame's token (from the relay) in this closure only, and captures at
// document start all it uses, so page code that later replaces globals can neither read them
// nor break a call. The @@NAME@@ placeholders are filled in once per run.
(function () {
  'use strict';
  var KEY = '@@KEY@@', REQ = '@@REQ@@', RES = '@@RES@@', MARK = '\u0000keel:';
  var SMALL = @@SMALL@@, LONG = @@LONG@@;
  var doc = document;
  var webkitNs = window.webkit;
  if (!webkitNs || !webkitNs.messageHandlers || !webkitNs.messageHandlers['@@HANDLER@@']) return;
  var handler = webkitNs.messageHandlers['@@HANDLER@@'];
  var post = handler.postMessage;
  var apply = Reflect.apply;
  var dispatchEvent = EventTarget.prototype.dispatchEvent;
  var addEventListener = EventTarget.prototype.addEventListener;
  var CustomEventC = CustomEvent;
  var detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
  var stringify = JSON.stringify, parse = JSON.parse;
  var PromiseC = Promise, then = Promise.prototype.then;
  var MapC = Map, mapGet = Map.prototype.get, mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  var ArrayBufferC = ArrayBuffer, isView = ArrayBuffer.isView, DataViewC = DataView;
  var taProto = Object.getPrototypeOf(Uint8Array.prototype);
  var taBuffer = Object.getOwnPropertyDescriptor(taProto, 'buffer').get;
  var taOffset = Object.getOwnPropertyDescriptor(taProto, 'byteOffset').get;
  var taLength = Object.getOwnPropertyDescriptor(taProto, 'byteLength').get;
  var dvBuffer = Object.getOwnPropertyDescriptor(DataView.prototype, 'buffer').get;
  var dvOffset = Object.getOwnPropertyDescriptor(DataView.prototype, 'byteOffset').get;
  var dvLength = Object.getOwnPropertyDescriptor(DataView.prototype, 'byteLength').get;
  var charAt = String.prototype.charAt, strSlice = String.prototype.slice, startsWith = String.prototype.startsWith;
  var push = Array.prototype.push, objectKeys = Object.keys;
  var StringC = String;
  var defineProperty = Object.defineProperty, freeze = Object.freeze;
  var consoleError = console.error, consoleC = console;
  var fetchF = window.fetch, textF = Response.prototype.text;
  var statusOf = Object.getOwnPropertyDescriptor(Response.prototype, 'status').get;
  var encodeURI = encodeURIComponent, join = Array.prototype.join;
  var SCHEME = 'keel-ipc://localhost/';
  var instanceOf = function (v, C) { try { return v instanceof C; } catch (e) { return false; } };

  var token = null, ready = false, waiting = [], watchdog = false;
  var setTimeoutF = setTimeout;
  var NOT_READY = 'IPC channel not ready';
  var nextHandler = 1;
  var handlers = new MapC();

  var Uint8ArrayC = Uint8Array;
  function bytesOf(v) {
    if (instanceOf(v, ArrayBufferC)) return new Uint8ArrayC(v);
    if (instanceOf(v, DataViewC)) return new Uint8ArrayC(apply(dvBuffer, v, []), apply(dvOffset, v, []), apply(dvLength, v, []));
    return new Uint8ArrayC(apply(taBuffer, v, []), apply(taOffset, v, []), apply(taLength, v, []));
  }

  // Long strings travel beside the JSON text, not inside it; every string that looks like a
  // reference travels beside it too, so a reference is never confused with page data.
  function withSegments(args, segs) {
    return stringify(args, function (k, v) {
      if (typeof v === 'string' && (v.length > LONG || apply(startsWith, v, [MARK]))) {
        apply(push, segs, [v]);
        return MARK + (segs.length - 1);
      }
      return v;
    });
  }

  function hasLongString(args) {
    if (typeof args === 'string') return args.length > LONG;
    if (!args || typeof args !== 'object') return false;
    var keys = objectKeys(args);
    for (var i = 0; i < keys.length; i++) {
      var v = args[keys[i]];
      if (typeof v === 'string' && v.length > LONG) return true;
    }
    return false;
  }

  // A small call: one post whose promise, chained once, is the caller's. keel answers through the
  // engine's error-message reply, tagged; anything untagged is the engine's own failure.
  var VALUE = '\u0001', ERROR = '\u0002';
  var promiseReject = Promise.reject;
  function rejected(why) { return apply(promiseReject, PromiseC, [why]); }
  function untaggedAnswer(wire) {
    if (typeof wire !== 'string' || wire.length < 2) throw 'invalid IPC answer';
    var value;
    try { value = parse(apply(strSlice, wire, [1])); } catch (e) { throw 'invalid IPC answer'; }
    if (apply(charAt, wire, [0]) === '0') return value;
    throw value;
  }
  function taggedAnswer(err) {
    var text = err && err.message;
    var tag = typeof text === 'string' ? apply(charAt, text, [0]) : '';
    if (tag !== VALUE && tag !== ERROR) throw 'IPC request failed: ' + StringC(text || err);
    var value;
    try { value = parse(apply(strSlice, text, [1])); } catch (e) { throw 'invalid IPC answer'; }
    if (tag === VALUE) return value;
    throw value;
  }
  function send(msg) {
    var p;
    try { p = apply(post, handler, [msg]); } catch (e) { return rejected('IPC request failed: ' + StringC(e)); }
    return apply(then, p, [untaggedAnswer, taggedAnswer]);
  }

  function decodeAnswer(ok, text, resolve, reject) {
    var value;
    try { value = parse(text); } catch (e) { reject('invalid IPC answer'); return; }
    if (ok) resolve(value); else reject(value);
  }

  // Large bodies: a POST to keel's scheme, whose Origin header the engine sets. The headers and
  // the request's options have no prototype, so no page-defined getter ever sees the key.
  function upload(path, body, args, resolve, reject) {
    var headers = { __proto__: null, 'X-Keel-Key': KEY, 'X-Keel-Token': token, 'Content-Type': 'application/octet-stream' };
    if (args !== null) headers['X-Keel-Args'] = args;
    var init = { __proto__: null, method: 'POST', headers: headers, body: body };
    var failed = function (err) { reject('IPC request failed: ' + StringC(err && err.message || err)); };
    var p;
    try { p = apply(fetchF, window, [SCHEME + path, init]); } catch (e) { failed(e); return; }
    apply(then, p, [function (res) {
      var ok = apply(statusOf, res, []) === 200;
      apply(then, apply(textF, res, []), [function (t) { decodeAnswer(ok, t, resolve, reject); }, failed]);
    }, failed]);
  }

  // The long strings, one after the other, as the body that the engine encodes (one string
  // alone is sent as it is, uncopied); the JSON text rides in a header when short, else in
  // front of them. The query gives each part's length in UTF-16 code units; the path names the
  // command, so that a call is judged before its body is read.
  function uploadSegments(cmd, json, segs, resolve, reject) {
    var header = encodeURI(json);
    var inHeader = header.length <= 8192;
    var body = inHeader ? segs[0] : json + segs[0], lens = inHeader ? [] : [json.length];
    apply(push, lens, [segs[0].length]);
    for (var i = 1; i < segs.length; i++) {
      body = body + segs[i];
      apply(push, lens, [segs[i].length]);
    }
    upload(encodeURI(cmd) + '?l=' + apply(join, lens, [',']), body, inHeader ? header : null, resolve, reject);
  }

  // Runs go once the relay has handed over the token (at document start, before page scripts);
  // should it never do so, no call waits for ever.
  function whenReady(go) {
    if (ready) { go(true); return; }
    apply(push, waiting, [go]);
    if (!watchdog) {
      watchdog = true;
      apply(setTimeoutF, window, [function () {
        if (ready) return;
        var w = waiting;
        waiting = [];
        for (var i = 0; i < w.length; i++) w[i](false);
        watchdog = false;
      }, 10000]);
    }
  }

  // Runs go(resolve, reject) once the channel is ready, in a promise of its own.
  function later(go) {
    return new PromiseC(function (resolve, reject) {
      whenReady(function (ok) { if (ok === false) reject(NOT_READY); else go(resolve, reject); });
    });
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || cmd.length === 0) return rejected('invoke: the command name must be a non-empty string');
    if (instanceOf(args, ArrayBufferC) || isView(args)) {
      var bytes;
      try { bytes = bytesOf(args); } catch (e) { return rejected('invoke: unreadable byte payload'); }
      return later(function (resolve, reject) { upload(encodeURI(cmd), bytes, null, resolve, reject); });
    }
    var json, segs = [];
    try {
      json = args === undefined ? '{}' : hasLongString(args) ? withSegments(args, segs) : stringify(args);
      if (typeof json === 'string' && json.length > SMALL && segs.length === 0) json = withSegments(args, segs);
    } catch (e) {
      return rejected('invoke: the arguments are not JSON: ' + StringC(e));
    }
    if (typeof json !== 'string') return rejected('invoke: the arguments are not JSON');
    if (segs.length !== 0) {
      var whole = '[' + stringify(cmd) + ',' + json + ']';
      return later(function (resolve, reject) { uploadSegments(cmd, whole, segs, resolve, reject); });
    }
    // The command, then a NUL, then the arguments (whose JSON text holds no raw NUL).
    if (ready) return send(KEY + token + cmd + '\u0000' + json);
    return later(function (resolve) { resolve(send(KEY + token + cmd + '\u0000' + json)); });
  }

  // Events: this document asks keel for them and gets those of its own listeners only, one
  // request outstanding at a time.
  var polling = false, listening = 0;
  function poll() {
    if (polling || listening === 0) return;
    polling = true;
    apply(then, send(KEY + token + '~'), [function (batch) {
      polling = false;
      for (var i = 0; i < batch.length; i++) onEvent(batch[i]);
      poll();
    }, function () { polling = false; }]);
  }

  function onEvent(m) {
    var ids = m.i;
    for (var k = 0; k < ids.length; k++) {
      var h = apply(mapGet, handlers, [ids[k]]);
      if (!h || h[0] !== m.e) continue;
      try { h[1]({ event: m.e, id: ids[k], payload: m.p }); } catch (e) {
        try { apply(consoleError, consoleC, [e]); } catch (e2) {}
      }
    }
  }

  apply(addEventListener, doc, [RES, function (e) {
    var d = apply(detailOf, e, []);
    if (typeof d !== 'string' || d.length < 1) return;
    var tag = apply(charAt, d, [0]);
    if (tag === 'T') {
      if (token === null) token = apply(strSlice, d, [1]);
    } else if (tag === 'O') {
      if (ready || token === null) return;
      ready = true;
      var w = waiting;
      waiting = [];
      for (var i = 0; i < w.length; i++) w[i]();
    }
  }]);
  apply(dispatchEvent, doc, [new CustomEventC(REQ, { __proto__: null, detail: 'H' })]);

  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseC.reject('listen: the handler must be a function');
    var id = nextHandler++;
    apply(mapSet, handlers, [id, [event, handler]]);
    return new PromiseC(function (resolve, reject) {
      apply(then, invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: id }), [function () {
        listening++;
        poll();
        resolve(function () { return unlisten(event, id); });
      }, function (err) {
        apply(mapDelete, handlers, [id]);
        reject(err);
      }]);
    });
  }

  function unlisten(event, id) {
    if (apply(mapDelete, handlers, [id]) && listening > 0) listening--;
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function emit(event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
  }

  var api = freeze({
    core: freeze({ invoke: invoke }),
    event: freeze({ listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo })
  });
  try {
    defineProperty(window, '__KEEL__', { value: api, writable: false, configurable: false, enumerable: false });
  } catch (e) {}
})();
