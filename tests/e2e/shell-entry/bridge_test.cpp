// The text-to-speech bridge of the injected script in a real web view with the panel's origin,
// its calls answered by a recording command handler.
#include "bridge_fixture.hpp"

namespace {

using namespace shell_entry_test;
using Availability = Recorder::Availability;
using keel::Json;

const std::string kDomain(korva::settings::kMakerDomain);

// The data is pasted in as script source, so a case can hold NaN or an expression. Delivery is
// asynchronous: the call returns before the bridge has seen the message, which is why the tests
// wait afterwards. The message carries the page's own origin and window.
std::string post(const std::string& data) { return "window.postMessage(" + data + ", '*'); return 1;"; }

// The message as if it came from origin (a page cannot post with another origin; a synthetic
// event can carry any).
std::string from_origin(const std::string& origin, const std::string& data) {
    // Dispatching runs the listeners before it returns, unlike postMessage, and the event has no
    // source window. dump() quotes the origin as a script string.
    return "window.dispatchEvent(new MessageEvent('message', { data: " + data + ", origin: " + Json(origin).dump() +
           " })); return 1;";
}

// Stores the origin of each pong rather than a bare count, so a test can check both. Running it
// again in a window would empty the list and add a second listener.
const std::string kListenForPongs = R"(
  window.__pongs = [];
  window.addEventListener('message', e => {
    if (e.data && e.data.type === 'korva.tts.pong') window.__pongs.push(e.origin);
  });
  return 1;)";

using BridgeTest = BridgeFixture;

// Each case is followed by an END message. Messages arrive in the order posted, so once END is
// recorded the case before it has been dealt with, and a case that must stay silent needs no fixed
// delay.
TEST_F(BridgeTest, SpeaksTheCutAndTrimmedTextWithTheLanguageAndRateRules) {
    keel::Window& w = open();
    // The lengths show a cut to 400 characters that comes before the trimming. A space, 399 c and
    // ddd are cut to the space and 399 c, then trimmed to 399 c; trimming first would let one d
    // through. In the other case the cut leaves 399 a and a space, and the space is trimmed away.
    const std::string a399(399, 'a'), c399(399, 'c');
    struct Case {
        std::string data;  // a script expression
        // A missing or non-string lang becomes fa-IR, but an empty string is kept as given. A rate
        // that is not a number, not above zero or too high becomes 1 instead of being clamped: 2
        // passes, 2.5 gives 1.
        Json spoken;       // the tts_speak arguments, or null for nothing
    } cases[] = {
        {R"({type: 'korva.tts.speak', text: '  hello \n'})", {{"text", "hello"}, {"lang", "fa-IR"}, {"rate", 1}}},
        {"{type: 'korva.tts.speak', text: '" + a399 + " ' + 'b'.repeat(50)}",
         {{"text", a399}, {"lang", "fa-IR"}, {"rate", 1}}},
        {"{type: 'korva.tts.speak', text: ' " + c399 + "ddd'}", {{"text", c399}, {"lang", "fa-IR"}, {"rate", 1}}},
        {R"({type: 'korva.tts.speak', text: ' \n\t\u2028 '})", nullptr},
        {R"({type: 'korva.tts.speak', text: 42})", nullptr},
        {R"({type: 'korva.tts.speak'})", nullptr},
        {R"({type: 'korva.tts.speak', text: 'x', lang: 'en-US'})", {{"text", "x"}, {"lang", "en-US"}, {"rate", 1}}},
        {R"({type: 'korva.tts.speak', text: 'x', lang: ''})", {{"text", "x"}, {"lang", ""}, {"rate", 1}}},
        {R"({type: 'korva.tts.speak', text: 'x', lang: 5})", {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
        {R"({type: 'korva.tts.speak', text: 'x', rate: 2})", {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 2}}},
        {R"({type: 'korva.tts.speak', text: 'x', rate: 0.5})", {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 0.5}}},
        {R"({type: 'korva.tts.speak', text: 'x', rate: 0})", {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
        {R"({type: 'korva.tts.speak', text: 'x', rate: -1})", {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
        {R"({type: 'korva.tts.speak', text: 'x', rate: 2.5})", {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
        {R"({type: 'korva.tts.speak', text: 'x', rate: '1.5'})", {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
        {R"({type: 'korva.tts.speak', text: 'x', rate: NaN})", {{"text", "x"}, {"lang", "fa-IR"}, {"rate", 1}}},
        {R"({type: 'korva.tts.speakx', text: 'x'})", nullptr},
        {R"({type: 'korva.ttx.speak', text: 'x'})", nullptr},
        {R"(['korva.tts.speak'])", nullptr},
    };
    // The probe first, so that no speak is dropped while it waits.
    ASSERT_TRUE(js(w, kListenForPongs));
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.ping'}")));
    // The pong comes only after the probe has been answered with true, so from here on speaks go
    // straight through.
    ASSERT_TRUE(pump_until([&] { return js(w, "return __pongs.length;").value_or(0) == Json(1); }));

    for (const auto& c : cases) {
        ASSERT_TRUE(js(w, post(c.data)));
        ASSERT_TRUE(js(w, post("{type: 'korva.tts.speak', text: 'END'}")));
        ASSERT_TRUE(pump_until([&] {
            auto s = recorder_->spoken();
            return !s.empty() && s.back()["text"] == "END";
        }));
        auto spoken = recorder_->spoken();
        // Without this the END of the previous case would end the next wait at once.
        recorder_->calls.clear();
        if (c.spoken.is_null()) {
            // The one entry is END itself, so the case spoke nothing.
            EXPECT_EQ(spoken.size(), 1u) << c.data;
        } else {
            // Fatal, because with a single entry spoken[0] would be END and the comparison would
            // mislead.
            ASSERT_EQ(spoken.size(), 2u) << c.data;
            EXPECT_EQ(spoken[0], c.spoken) << c.data;
        }
    }
}

// The held reply keeps the probe pending for as long as the test needs, so messages can be sent
// before, during and after the wait.
TEST_F(BridgeTest, ProbesOncePerDocumentAndDropsWhatArrivesWhileItWaits) {
    recorder_->availability = Availability::Later;
    keel::Window& w = open();
    // A stop before any probe calls nothing.
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.stop'}")));
    settle();
    EXPECT_TRUE(recorder_->calls.empty());

    ASSERT_TRUE(js(w, post("{type: 'korva.tts.speak', text: 'first'}")));
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.speak', text: 'second'}")));
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.stop'}")));
    settle();
    // The first speak started the probe and is kept for its answer; the second speak and the stop
    // arrived during the wait and are lost.
    EXPECT_EQ(recorder_->names(), std::vector<std::string>{"tts_available"});
    ASSERT_TRUE(recorder_->held);
    recorder_->held->resolve(true);
    // Two calls: the probe and the speak that started it.
    ASSERT_TRUE(pump_until([&] { return recorder_->calls.size() == 2; }));

    ASSERT_TRUE(js(w, post("{type: 'korva.tts.stop'}")));
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.speak', text: 'third'}")));
    ASSERT_TRUE(pump_until([&] { return recorder_->calls.size() == 4; }));
    // Gives a surplus call time to show up, since the wait above ends as soon as the fourth is
    // there.
    settle();
    EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"tts_available", "tts_speak", "tts_stop", "tts_speak"}));
    auto spoken = recorder_->spoken();
    ASSERT_EQ(spoken.size(), 2u);
    EXPECT_EQ(spoken[0]["text"], "first");
    EXPECT_EQ(spoken[1]["text"], "third");
    // Commands without arguments still send an empty object, not null.
    EXPECT_EQ(recorder_->calls[0].second, Json::object());
    EXPECT_EQ(recorder_->calls[2].second, Json::object());
}

TEST_F(BridgeTest, WithoutNativeSpeechNothingIsAnsweredAndTheProbeIsNotRepeated) {
    // Both rounds run in one application but in separate windows. The second window has a new
    // document, so it probes again, and the list is cleared to count that probe alone.
    for (Availability availability : {Availability::No, Availability::Fails}) {
        recorder_->calls.clear();
        // Set before the ping, because the handler reads it when the probe arrives.
        recorder_->availability = availability;
        keel::Window& w = open();
        ASSERT_TRUE(js(w, kListenForPongs));
        ASSERT_TRUE(js(w, post("{type: 'korva.tts.ping'}")));
        settle();
        ASSERT_TRUE(js(w, post("{type: 'korva.tts.speak', text: 'hello'}")));
        ASSERT_TRUE(js(w, post("{type: 'korva.tts.ping'}")));
        ASSERT_TRUE(js(w, post("{type: 'korva.tts.stop'}")));
        settle();
        // The first ping causes the probe; the speak, the second ping and the stop after the
        // refusal add no call.
        EXPECT_EQ(recorder_->names(), std::vector<std::string>{"tts_available"});
        // The fallback is -1 so that a failed script cannot pass for zero pongs.
        EXPECT_EQ(js(w, "return __pongs.length;").value_or(-1), Json(0));
    }
}

TEST_F(BridgeTest, AnswersAPingWithAPongToItsSourceAndOrigin) {
    keel::Window& w = open();
    ASSERT_TRUE(js(w, kListenForPongs));
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.ping'}")));
    ASSERT_TRUE(pump_until([&] { return js(w, "return __pongs;").value_or(nullptr) == Json::array({kOrigin}); }));

    // The pong is posted for the ping's origin: one from another (trusted) origin without a
    // source window is answered to this window for that origin, so the browser drops it here.
    ASSERT_TRUE(js(w, from_origin("https://sub." + kDomain, "{type: 'korva.tts.ping'}")));
    // A ping that must be answered follows the one whose pong is dropped. The total of two is the
    // first pong and this one; a third would mean that the foreign ping had been answered here.
    ASSERT_TRUE(js(w, from_origin(kOrigin, "{type: 'korva.tts.ping'}")));
    ASSERT_TRUE(pump_until([&] { return js(w, "return __pongs.length;").value_or(0) == Json(2); }));
    settle();
    EXPECT_EQ(js(w, "return __pongs;").value_or(nullptr), Json::array({kOrigin, kOrigin}));

    // A frame of the page pings its parent; the pong goes back to that frame.
    ASSERT_TRUE(js(w, R"(
      const f = document.createElement('iframe');
      f.srcdoc = `<script>
        window.__pongs = [];
        addEventListener('message', e => { if (e.data && e.data.type === 'korva.tts.pong') __pongs.push(e.origin); });
        parent.postMessage({ type: 'korva.tts.ping' }, '*');
      </script>`;
      document.body.appendChild(f);
      return 1;)"));
    // A srcdoc frame shares the page's origin, so the page may read its variables. Until the
    // frame's script has run the list is undefined, and the expression gives 0.
    ASSERT_TRUE(pump_until([&] {
        return js(w,
                  "const f = document.querySelector('iframe'); return f.contentWindow.__pongs ? "
                  "f.contentWindow.__pongs.length : 0;")
                   .value_or(0) == Json(1);
    }));
    EXPECT_EQ(js(w, "return __pongs.length;").value_or(0), Json(2));  // the top window got none of it
    // Four pings, one of them from the frame, shared a single probe.
    EXPECT_EQ(recorder_->names(), std::vector<std::string>{"tts_available"});
}

TEST_F(BridgeTest, ServesOnlyTheMakersOriginsTheLocalMachineAndThePageItself) {
    keel::Window& w = open();
    ASSERT_TRUE(js(w, kListenForPongs));
    // An untrusted speak starts no probe.
    ASSERT_TRUE(js(w, from_origin("https://elsewhere.example", "{type: 'korva.tts.speak', text: 'x'}")));
    settle();
    EXPECT_TRUE(recorder_->calls.empty());
    // The probe is finished first; otherwise trusted speaks sent during the wait would be dropped
    // and look refused.
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.ping'}")));
    ASSERT_TRUE(pump_until([&] { return js(w, "return __pongs.length;").value_or(0) == Json(1); }));

    // Either scheme, a port and subdomains of more than one level are accepted.
    const std::vector<std::string> trusted = {kOrigin,
                                              "https://" + kDomain,
                                              "http://sub." + kDomain + ":8080",
                                              "https://a.b." + kDomain,
                                              "http://localhost:3000",
                                              "https://127.0.0.1:9"};
    const std::vector<std::string> untrusted = {
        "https://evil" + kDomain, "https://" + kDomain + ".evil.test", "null", "https://elsewhere.example", "not a url",
        "http://[::1]:3000",      "https://localhost.evil.test",       ""};
    std::vector<std::string> all;
    // Alternates refused and accepted origins, so the test also shows that a refusal does not stop
    // the next message from being served. The longer list supplies the tail.
    for (std::size_t i = 0; i < std::max(trusted.size(), untrusted.size()); ++i) {
        if (i < untrusted.size()) all.push_back(untrusted[i]);
        if (i < trusted.size()) all.push_back(trusted[i]);
    }
    for (const auto& origin : all) {
        ASSERT_TRUE(js(w, from_origin(origin, "{type: 'korva.tts.speak', text: " +
                                                  Json(origin.empty() ? "(empty)" : origin).dump() + "}")));
    }
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.speak', text: 'END'}")));
    ASSERT_TRUE(pump_until([&] {
        auto s = recorder_->spoken();
        return !s.empty() && s.back()["text"] == "END";
    }));
    std::vector<std::string> texts;
    for (const auto& s : recorder_->spoken()) texts.push_back(s["text"]);
    // Interleaving kept the trusted origins in their order, so the spoken texts must equal that
    // list followed by END.
    std::vector<std::string> expected = trusted;
    expected.push_back("END");
    EXPECT_EQ(texts, expected);
}

TEST_F(BridgeTest, InstallsOnceWhenTheScriptRunsTwiceInOneDocument) {
    keel::Window& w = open({}, kPanel, kPanel, 2);
    EXPECT_EQ(
        js(w,
           "return [window.__KORVA_DESKTOP__, window.__KORVA_DESKTOP_BRIDGE_INSTALLED__, window.__KV_SCOPE_GUARD__];")
            .value_or(nullptr),
        Json::array({true, true, true}));
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.ping'}")));
    ASSERT_TRUE(pump_until([&] { return !recorder_->calls.empty(); }));
    // Lets the probe's answer reach the script, since a speak sent during the wait would be
    // dropped.
    settle();
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.speak', text: 'once'}")));
    ASSERT_TRUE(js(w, post("{type: 'korva.tts.stop'}")));
    settle();
    // A second set of listeners would show up here as a doubled tts_speak and tts_stop.
    EXPECT_EQ(recorder_->names(), (std::vector<std::string>{"tts_available", "tts_speak", "tts_stop"}));
}

}  // namespace
