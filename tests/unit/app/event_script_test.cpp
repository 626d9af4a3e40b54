// The script that carries an event to the page, run by the web view's own script engine: whatever
// the payload holds, the page's dispatcher gets the name and the payload's JSON text, and nothing
// else runs.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "app/channel.h"

using namespace tolvrane::app;
using json = nlohmann::ordered_json;

namespace {

struct Delivered {
  bool threw = false;
  std::string exception;
  std::string name;
  std::string payload_json;
  bool injected = false;
};

Delivered run_in_engine(const std::string& script) {
  Delivered out;
  JSCContext* ctx = jsc_context_new();
  const char* page =
      "var window = globalThis; var got = null;"
      "window.__tolvrane_dispatch = function (name, payload) { got = [name, payload]; };";
  g_object_unref(jsc_context_evaluate(ctx, page, -1));
  JSCValue* result = jsc_context_evaluate(ctx, script.data(), static_cast<gssize>(script.size()));
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    out.threw = true;
    out.exception = jsc_exception_get_message(e);
  }
  g_object_unref(result);
  auto text = [&](const char* code) {
    JSCValue* v = jsc_context_evaluate(ctx, code, -1);
    gchar* s = jsc_value_to_string(v);
    std::string r = s != nullptr ? s : "";
    g_free(s);
    g_object_unref(v);
    return r;
  };
  out.name = text("got === null ? '' : got[0]");
  out.payload_json = text("got === null ? '' : got[1]");
  out.injected = text("typeof injected") != "undefined";
  g_object_unref(ctx);
  return out;
}

}  // namespace

TEST(EventScript, AnyPayloadReachesThePageIntactAndRunsNothing) {
  const std::string hostile[] = {
      "</script><script>injected = 1</script>",
      "line\u2028separator\u2029paragraph",
      "\"); injected = 1; (\"",
      "'); injected = 1; ('",
      "back\\slash \\\" \\u0041",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f tab\tline\nreturn\r",
      "${injected = 1}`",
      "rapport — été 😀.pdf",
  };
  for (const auto& text : hostile) {
    json payload = {{"kind", "downloaded"}, {"name", text}, {"path", "/Z/" + text}, {"at", 1700000000}};
    Delivered d = run_in_engine(event_script("sync:activity", payload));
    EXPECT_FALSE(d.threw) << text << ": " << d.exception;
    EXPECT_FALSE(d.injected) << text;
    EXPECT_EQ(d.name, "sync:activity") << text;
    ASSERT_TRUE(json::accept(d.payload_json)) << text;
    EXPECT_EQ(json::parse(d.payload_json), payload) << text;
  }

  // Bytes that are not UTF-8 (a file name from the disk) arrive as U+FFFD, never as a broken script.
  Delivered d = run_in_engine(event_script("sync:status", {{"phase", "error"}, {"message", "a\xff\xfe" "b\xc3"}}));
  EXPECT_FALSE(d.threw) << d.exception;
  ASSERT_TRUE(json::accept(d.payload_json)) << d.payload_json;
  EXPECT_EQ(json::parse(d.payload_json)["message"], "a\uFFFD\uFFFDb\uFFFD");
}
