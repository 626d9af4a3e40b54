// Throughput of the multistatus reader on a large, Apache-like depth-1 answer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "webdav/charset.h"
#include "webdav/propfind.h"

namespace {

// 10,000 responses the way Apache mod_dav writes them: several prefixes bound to DAV:, lower-case
// percent escapes, a 404 propstat for the properties it does not have.
std::string apache_like_answer(int entries) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:ns0=\"DAV:\">\n";
  // Each response is formatted into this buffer and must fit in its 1024 bytes, because snprintf
  // cuts a longer one short and the answer would then hold broken XML.
  char buf[1024];
  for (int i = 0; i < entries; ++i) {
    // Every tenth entry is a folder (i = 0, 10, 20, …), so 1,000 of the 10,000 responses are
    // collections and the rest are files.
    const bool dir = i % 10 == 0;
    const char* head =
        "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\" xmlns:g0=\"DAV:\">\n";
    if (dir) {
      std::snprintf(buf, sizeof buf,
                    "%s<D:href>/dav/zone/Espace%%20commun/dossier%%20%d%%20%%c3%%a9t%%c3%%a9/</D:href>\n"
                    "<D:propstat>\n<D:prop>\n<lp1:resourcetype><D:collection/></lp1:resourcetype>\n"
                    "<lp1:getlastmodified>Wed, 16 Dec 2026 05:39:09 GMT</lp1:getlastmodified>\n</D:prop>\n"
                    "<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n<D:propstat>\n<D:prop>\n"
                    "<g0:displayname/>\n<g0:getcontentlength/>\n</D:prop>\n"
                    "<D:status>HTTP/1.1 404 Not Found</D:status>\n</D:propstat>\n</D:response>\n",
                    head, i);
    } else {
      // Doubled percent signs print as single ones, so the href carries the lower-case escapes as
      // they are. The size is i*37 mod 1,000,000, and the time is built from i. For i = 13 the
      // size is 481 and the time is 13:13:31 (hour 1 then 13 % 10, minutes 13 % 60, seconds 91 %
      // 60).
      std::snprintf(buf, sizeof buf,
                    "%s<D:href>/dav/zone/Espace%%20commun/r%%c3%%a9sum%%c3%%a9%%20n%%c2%%b0%d%%20%%26%%20co.pdf"
                    "</D:href>\n<D:propstat>\n<D:prop>\n<lp1:resourcetype/>\n"
                    "<lp1:getcontentlength>%d</lp1:getcontentlength>\n"
                    "<lp1:getlastmodified>Tue, 15 Dec 2026 1%d:%02d:%02d GMT</lp1:getlastmodified>\n</D:prop>\n"
                    "<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n<D:propstat>\n<D:prop>\n"
                    "<g0:displayname/>\n</D:prop>\n<D:status>HTTP/1.1 404 Not Found</D:status>\n"
                    "</D:propstat>\n</D:response>\n",
                    head, i, i * 37 % 1000000, i % 10, i % 60, (i * 7) % 60);
    }
    out += buf;
  }
  out += "</D:multistatus>\n";
  return out;
}

// The answer is built once, on the first call, and then shared by every benchmark, so building it
// is never part of a timed loop.
const std::string& answer() {
  static const std::string text = apache_like_answer(10000);
  return text;
}

void BM_ParseMultistatus(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    // Every href begins with /dav, the prefix passed here.
    auto r = tolvrane::parse_multistatus(text, "/dav");
    // An error, or any count other than 10,000, stops the run with a message rather than timing
    // the wrong work.
    if (!r.ok() || r->size() != 10000) {
      state.SkipWithError("unexpected result");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // Text size times iterations lets the report show throughput in bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseMultistatus)->Unit(benchmark::kMillisecond);

// What a listing does with an answer: decode the body, then read it.
void BM_DecodeAndParse(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    // Decoding sits inside the loop, so its cost is counted here, unlike in BM_ParseMultistatus.
    auto r = tolvrane::parse_multistatus(tolvrane::decode_body(text, std::string_view("text/xml; charset=\"utf-8\"")),
                                         "/dav");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndParse)->Unit(benchmark::kMillisecond);

void BM_DecodeLatin1(benchmark::State& state) {
  const std::string& text = answer();
  for (auto _ : state) {
    // The same text is labelled iso-8859-1 here, so only the declared charset differs from the
    // decode in BM_DecodeAndParse.
    auto s = tolvrane::decode_body(text, std::string_view("text/xml; charset=iso-8859-1"));
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeLatin1)->Unit(benchmark::kMillisecond);

// A legacy multi-byte answer: the same listing with a Japanese display name in every response.
void BM_DecodeShiftJis(benchmark::State& state) {
  // The rewritten text is built once. Each response holds one empty displayname, so all 10,000
  // responses get the multi-byte name.
  static const std::string text = [] {
    std::string t = answer();
    const std::string empty = "<g0:displayname/>";
    const std::string named = "<g0:displayname>\x83\x65\x83\x58\x83\x67\x93\xFA\x96\x7B.txt</g0:displayname>";
    // After each replacement the search resumes past the inserted text, so it never matches inside
    // what it just wrote.
    for (std::size_t at = 0; (at = t.find(empty, at)) != std::string::npos; at += named.size()) {
      t.replace(at, empty.size(), named);
    }
    return t;
  }();
  for (auto _ : state) {
    auto s = tolvrane::decode_body(text, std::string_view("text/xml; charset=shift_jis"));
    benchmark::DoNotOptimize(s);
  }
  // Throughput is measured on the larger rewritten text, not on the shared answer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeShiftJis)->Unit(benchmark::kMillisecond);

}  // namespace

// Google Benchmark's standard main reads its flags and runs every registered benchmark.
BENCHMARK_MAIN();
