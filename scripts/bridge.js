// The shell's own page script, injected into the top frame of every shell window before any
// script of the page. Two independent parts, each installed once per document:
//
// 1. The text-to-speech bridge. Panel pages speak a small postMessage protocol ("korva.tts.*")
//    with the frame above them. In a shell window the page's parent is the window itself, so
//    what the page posts to its parent arrives here; we answer it and forward speech to the
//    shell's tts_* commands. The pages need no change.
// 2. The scope guard. The web app sometimes sends a window to the launcher page (the root of
//    the panel host) instead of the panel; the guard sends the window back to its start address,
//    within a bounce limit so that a server that insists cannot make it loop.
//
// Nothing here may break the page: every error is swallowed.
//
// The composing code puts `window.__KV_PANEL_URL = "<start address>";` in front of this text;
// that global is the only one we read. The maker's domain below is filled in by the shell from
// its build settings before the text is injected.

(function installSpeechBridge() {
  'use strict';
  try {
    if (window.__KORVA_DESKTOP_BRIDGE_INSTALLED__) return;
    window.__KORVA_DESKTOP_BRIDGE_INSTALLED__ = true;
    window.__KORVA_DESKTOP__ = true;
  } catch (e) {
    return;
  }

  var MAKER_DOMAIN = "__KORVA_MAKER_DOMAIN__";
  var MESSAGE_PREFIX = 'korva.tts.';
  var MAX_TEXT = 400;          // UTF-16 code units; longer texts are cut, never refused
  var DEFAULT_LANG = 'fa-IR';
  var DEFAULT_RATE = 1.0;
  var MAX_RATE = 2;

  // Taken now, before any page script could replace them.
  var PromiseCtor = Promise;
  var URLCtor = URL;

  var nativeTtsProbed = false;     // the probe has been started (once per document)
  var nativeTtsAvailable = false;  // its cached answer

  function noop() {}

  // keel's global invoke function; nothing when it is missing or throws at once.
  function invoke(cmd, args) {
    try {
      var keel = window.__KEEL__;
      var core = keel && keel.core;
      if (!core || typeof core.invoke !== 'function') return undefined;
      return core.invoke(cmd, args);
    } catch (e) {
      return undefined;
    }
  }

  function isPromise(p) {
    return !!p && (typeof p === 'object' || typeof p === 'function') && typeof p.then === 'function';
  }

  // The page's own origin, the maker's domain and its sub-domains, and the local machine.
  // Scheme and port are not looked at.
  function isTrustedOrigin(origin) {
    try {
      if (origin === window.location.origin) return true;
      var host = new URLCtor(String(origin)).hostname;
      if (host === MAKER_DOMAIN) return true;
      var suffix = '.' + MAKER_DOMAIN;
      if (host.length > suffix.length && host.slice(host.length - suffix.length) === suffix) return true;
      return host === 'localhost' || host === '127.0.0.1';
    } catch (e) {
      return false;
    }
  }

  // Asks the shell once per document whether it can speak. Until the first answer is in, and
  // after a failed or negative answer, every caller gets false.
  function probeNativeTts() {
    if (nativeTtsProbed) return PromiseCtor.resolve(nativeTtsAvailable);
    nativeTtsProbed = true;
    var p = invoke('tts_available', {});
    if (!isPromise(p)) {
      nativeTtsAvailable = false;
      return PromiseCtor.resolve(false);
    }
    return PromiseCtor.resolve(p).then(
      function (answer) {
        nativeTtsAvailable = !!answer;
        return nativeTtsAvailable;
      },
      function () {
        nativeTtsAvailable = false;
        return false;
      });
  }

  // The shell answers speech errors nowhere; keep them out of the page's rejection handlers.
  function fireAndForget(cmd, args) {
    var p = invoke(cmd, args);
    if (isPromise(p)) {
      try { p.then(noop, noop); } catch (e) { /* ignored */ }
    }
  }

  function onSpeak(data) {
    if (typeof data.text !== 'string') return;
    var text = data.text.slice(0, MAX_TEXT);
    // Never half of a surrogate pair at the cut.
    var last = text.charCodeAt(text.length - 1);
    if (text.length === MAX_TEXT && last >= 0xD800 && last <= 0xDBFF) text = text.slice(0, MAX_TEXT - 1);
    text = text.trim();
    if (!text) return;
    var lang = typeof data.lang === 'string' ? data.lang : DEFAULT_LANG;
    var rate = data.rate;
    if (!(typeof rate === 'number' && rate > 0 && rate <= MAX_RATE)) rate = DEFAULT_RATE;
    probeNativeTts().then(function (available) {
      if (available) fireAndForget('tts_speak', { text: text, lang: lang, rate: rate });
    }, noop);
  }

  function onStop() {
    // Never starts a probe: without a known voice there is nothing to stop.
    if (nativeTtsAvailable) fireAndForget('tts_stop', {});
  }

  function onPing(ev) {
    probeNativeTts().then(function (available) {
      // No answer without native speech, so that the page keeps its own fallback.
      if (!available) return;
      try {
        var target = ev.source || window;
        var targetOrigin = ev.origin === 'null' ? '*' : ev.origin;
        target.postMessage({ type: 'korva.tts.pong' }, targetOrigin);
      } catch (e) { /* ignored */ }
    }, noop);
  }

  try {
    window.addEventListener('message', function (ev) {
      try {
        var data = ev.data;
        if (!data || typeof data !== 'object') return;
        var type = data.type;
        if (typeof type !== 'string' || type.indexOf(MESSAGE_PREFIX) !== 0) return;
        if (!isTrustedOrigin(ev.origin)) return;
        if (type === 'korva.tts.speak') onSpeak(data);
        else if (type === 'korva.tts.stop') onStop();
        else if (type === 'korva.tts.ping') onPing(ev);
        // Any other korva.tts. type (our own pong among them): nothing.
      } catch (e) { /* ignored */ }
    });
  } catch (e) { /* ignored */ }
})();

(function installScopeGuard() {
  'use strict';
  try {
    if (window.__KV_SCOPE_GUARD__) return;
    window.__KV_SCOPE_GUARD__ = true;
  } catch (e) {
    return;
  }

  var LAUNCHER_ENTRY_PATHS = ['', '/', '/index.html', '/index.htm', '/home'];
  var BROWSER_PANEL_PATH = '/app/browser';
  // Query keys that mean the page is in the middle of something (sign-in, sharing): leave it.
  var KEEP_PARAMS = ['auth', 'next', 'redirect', 'share', 'korva_sso', 'signin', 'login', 'ticket'];
  var BOUNCE_KEY = 'korva.scope.bounce';
  var BOUNCE_WINDOW_MS = 15000;
  var MAX_BOUNCES = 3;
  var FALLBACK_KEY = 'kvb';
  var MAX_FALLBACK_BOUNCES = 2;
  var INT32_MAX = 2147483647;

  var URLCtor = URL;

  function isLauncherEntry(path) {
    return LAUNCHER_ENTRY_PATHS.indexOf(path) !== -1;
  }

  function parse(text) {
    try {
      return new URLCtor(String(text));
    } catch (e) {
      return null;
    }
  }

  // Opaque origins ("null") are never the same as one another.
  function sameOrigin(a, b) {
    return a.origin !== 'null' && a.origin === b.origin;
  }

  // Where the window must go back to, or '' to leave it alone. Pure: pages may call it.
  function scopeTarget(start, current, referrer) {
    try {
      var s = parse(start);
      var c = parse(current);
      if (!s || !c) return '';
      if (!sameOrigin(s, c)) return '';  // another host is not our business
      var m = /^\/app\/([^\/]+)/.exec(s.pathname);
      if (!m) return '';                 // the start address is not a panel
      var own = '/app/' + m[1];
      if (own === BROWSER_PANEL_PATH) return '';
      var path = c.pathname;
      if (path === own || path.indexOf(own + '/') === 0) return '';
      for (var i = 0; i < KEEP_PARAMS.length; i++) {
        if (c.searchParams.has(KEEP_PARAMS[i])) return '';
      }
      if (isLauncherEntry(path)) return s.href;
      if (referrer) {
        var r = parse(referrer);
        if (r && sameOrigin(r, s) && isLauncherEntry(r.pathname)) return s.href;
      }
      return '';
    } catch (e) {
      return '';
    }
  }

  try {
    window.__kvScopeTarget = scopeTarget;
  } catch (e) { /* ignored */ }

  // Session storage unavailable: count the bounces in the address instead.
  function fallbackBounce(current, target) {
    try {
      var m = /[?&]kvb=(\d+)/.exec(current);
      var count = m ? Math.min(Number(m[1]), INT32_MAX) : 0;
      if (count >= MAX_FALLBACK_BOUNCES) return;
      var u = new URLCtor(target);
      u.searchParams.set(FALLBACK_KEY, String(count + 1));
      window.location.replace(u.href);
    } catch (e) { /* ignored */ }
  }

  try {
    if (window.self !== window.top) return;
    var start = window.__KV_PANEL_URL;
    if (typeof start !== 'string' || !start) return;
    var current = String(window.location.href);
    var referrer = '';
    try {
      referrer = document.referrer ? String(document.referrer) : '';
    } catch (e) {
      referrer = '';
    }
    var target = scopeTarget(start, current, referrer);
    if (!target) return;

    var bounce = false;
    try {
      var now = Date.now();
      var count = 0;
      var stored = window.sessionStorage.getItem(BOUNCE_KEY);
      if (stored) {
        var record = JSON.parse(stored);
        // A time in the future counts as recent.
        if (record && typeof record === 'object' && typeof record.t === 'number' &&
            now - record.t < BOUNCE_WINDOW_MS && typeof record.n === 'number') {
          count = record.n | 0;
        }
      }
      // The limit holds until the window has passed since the latest recorded bounce.
      if (count >= MAX_BOUNCES) return;
      window.sessionStorage.setItem(BOUNCE_KEY, JSON.stringify({ n: count + 1, t: now }));
      bounce = true;
    } catch (e) {
      fallbackBounce(current, target);
      return;
    }
    if (bounce) window.location.replace(target);
  } catch (e) { /* ignored */ }
})();
