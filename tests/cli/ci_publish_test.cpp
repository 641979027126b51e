// `ci publish` against a stand-in service that reads the multipart body it
// receives, checks what a real service would (signature, sums), and answers
// as told: the form's fields and their order, the files' bytes, the printed
// lines, the check of what was recorded, refusals before the body, and bad
// input stopped before any request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/ci_fixture.h"
#include "cli/ci_multipart.h"
#include "cli/ci_publish.h"
#include "signing/documents.h"
#include "signing/minisign.h"
#include "support/testing.h"
#include "protocol/multipart.h"
#include "util/stream.h"

namespace dovrane::cli::ci {
namespace {

using testing::HttpAnswer;
using testing::HttpExchange;
using testing::StandIn;
using testing::TempDir;

// One part as the test server decoded it: form name, file name and content type from the part
// header, and the part's bytes.
struct Part {
  std::string name, filename, contentType, content;
};

// The parts of a multipart body, read with the server's own reader.
Result<std::vector<Part>> readParts(const HttpExchange& ex) {
  // The boundary comes from the request's content-type header; without that header the body cannot
  // be split.
  auto ct = ex.headers.find("content-type");
  if (ct == ex.headers.end()) return Failf("no content type");
  DOVRANE_ASSIGN(std::string boundary, MultipartBoundary(ct->second));
  StringReader body(ex.body);
  MultipartReader r(body, boundary);
  std::vector<Part> parts;
  // NextPart yields an empty header after the closing boundary, which ends the loop; each part is
  // read whole, with SIZE_MAX as no limit.
  while (true) {
    DOVRANE_ASSIGN(auto h, r.NextPart());
    if (!h) break;
    DOVRANE_ASSIGN(std::string content, ReadAll(r.Part(), SIZE_MAX));
    parts.push_back({h->name, h->filename, h->contentType, content});
  }
  return parts;
}

// Hex SHA-256, used both for the expected sums lines and for the digests the service reports back.
std::string sha(std::string_view s) { return signing::SHA256Hex(s); }

// A service that records the files as they arrived (tamper may change the
// answer's files first).
struct Service {
  // Answers every request other than the version upload, so any other path gets Routes' 404.
  Routes routes;
  // Leaves the answer unchanged by default; a case replaces it to alter the recorded files and
  // check that publish notices.
  std::function<void(nlohmann::json&)> tamper = [](nlohmann::json&) {};
  std::vector<Part> parts;
  // Keeps the reader's failure so a failing assertion can print why the form was refused.
  std::string err;

  // The upload answer is 201 with one files entry per "file" part, its name, digest and size taken
  // from what actually arrived. A correct client's check therefore passes unless tamper changes
  // the entry.
  HttpAnswer operator()(const HttpExchange& ex) {
    if (ex.method != "POST" || ex.target != "/api/v1/apps/app/versions") return routes(ex);
    auto got = readParts(ex);
    if (!got) {
      err = got.error().message();
      return JsonAnswer(400, "{\"error\":\"form\"}");
    }
    parts = *got;
    nlohmann::json v = {{"version", "1.2.3"}, {"files", nlohmann::json::array()}, {"yanked", false}};
    for (const Part& p : parts)
      if (p.name == "file")
        v["files"].push_back({{"name", p.filename},
                              {"sha256", sha(p.content)},
                              {"size", p.content.size()},
                              {"url", "http://svc/app/1.2.3/" + p.filename},
                              {"format", "x"},
                              {"platform", "y"}});
    tamper(v);
    return JsonAnswer(201, v.dump() + "\n");
  }
};

struct Outcome {
  Result<std::string> result;
  std::string out, err;
};

Outcome publishWith(const StandIn& s, const PublishRequest& req) {
  std::ostringstream out, err;
  Outcome r{Fail(Error("not run")), "", ""};
  // FixedNow is passed as the clock so the signature's timestamp is the same on every run; both
  // output streams are captured for the checks.
  r.result = publish(ClientFor(s), AppKey(), req, {out, err, false}, FixedNow);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Uploads a 3 MiB file, a small script and notes read through "@path", then checks every form
// part, the signature, the printed lines and the request headers.
TEST(CIPublish, SendsTheFormInOrderAndPrintsWhatWasRecorded) {
  TempDir dir;
  std::string big(3 << 20, '\0');
  // Byte values follow the position and shift every 4096 bytes, so a misplaced or repeated chunk
  // would change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  testing::WriteFile(dir / "app.apk", big);
  testing::WriteFile(dir / "tool", "#!/bin/sh\n");
  testing::WriteFile(dir / "notes.md", "Fixes\n- one\n");
  Service svc;
  StandIn s(std::ref(svc));

  // The second file's name carries a quote and a backslash into the part header.
  Outcome r = publishWith(s, {"app", "1.2.3", "@" + (dir / "notes.md"),
                          {dir / "app.apk" + ":android:apk", dir / "tool" + ":linux-amd64:bin:to\"o\\l"}});
  ASSERT_TRUE(r.result) << r.result.error().message() << svc.err;

  // sums holds one line per file: hex digest, two spaces, then the published name, which for the
  // tool is the fourth field of its spec, quote and backslash included. publish returns the digest
  // of this whole text.
  std::string sums = sha(big) + "  app.apk\n" + sha("#!/bin/sh\n") + "  to\"o\\l\n";
  EXPECT_EQ(*r.result, sha(sums));
  std::vector<std::string> names;
  for (const Part& p : svc.parts) names.push_back(p.name);
  // All text fields, ending with sums and its signature, come before the files, and the files keep
  // the order of their specs.
  EXPECT_EQ(names, (std::vector<std::string>{"version", "notes", "meta", "sums", "sums_signature", "file", "file"}));
  ASSERT_EQ(svc.parts.size(), 7u);
  EXPECT_EQ(svc.parts[0].content, "1.2.3");
  EXPECT_EQ(svc.parts[1].content, "Fixes\n- one\n");
  // meta is a JSON array with each object's keys in alphabetical order and the name JSON-escaped,
  // so the quote becomes \" and the backslash \\.
  EXPECT_EQ(svc.parts[2].content,
            "[{\"format\":\"apk\",\"name\":\"app.apk\",\"platform\":\"android\"},"
            "{\"format\":\"bin\",\"name\":\"to\\\"o\\\\l\",\"platform\":\"linux-amd64\"}]");
  EXPECT_EQ(svc.parts[3].content, sums);
  // The signature over sums must verify with AppKey, the key that was handed to publish.
  EXPECT_TRUE(signing::Verify({AppKey().Public()}, sums, svc.parts[4].content));
  EXPECT_EQ(svc.parts[5].filename, "app.apk");
  EXPECT_EQ(svc.parts[5].contentType, "application/octet-stream");
  // EXPECT_TRUE on == avoids printing two 3 MiB strings when they differ.
  EXPECT_TRUE(svc.parts[5].content == big);
  // The part header escapes the quote and backslash, as the last test shows, and the server's
  // reader restores the raw name.
  EXPECT_EQ(svc.parts[6].filename, "to\"o\\l");
  EXPECT_EQ(svc.parts[6].content, "#!/bin/sh\n");

  // Standard output gets a heading and then one line per file: digest, two spaces, and the URL the
  // service reported.
  EXPECT_EQ(r.out, "published app 1.2.3\n  " + sha(big) + "  http://svc/app/1.2.3/app.apk\n  " +
                       sha("#!/bin/sh\n") + "  http://svc/app/1.2.3/to\"o\\l\n");
  // Progress goes to standard error only, ending at the whole body.
  EXPECT_NE(r.err.find("upload 100%: "), std::string::npos) << r.err;
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer job-token");
  // content-length equals the received body size, so the length was known before sending; the
  // Bearer value is ClientFor's "job-token".
  EXPECT_EQ(reqs[0].headers["content-length"], std::to_string(reqs[0].body.size()));
}

// With three fields the uploaded name is the path's base name, and empty notes leave out the notes
// part, giving five parts.
TEST(CIPublish, ThreeFieldsNameTheFileAfterThePathAndEmptyNotesAreLeftOut) {
  TempDir dir;
  testing::WriteFile(dir / "pkg.deb", "deb");
  Service svc;
  StandIn s(std::ref(svc));
  Outcome r = publishWith(s, {"app", "1.2.3", "", {dir / "pkg.deb" + ":linux-amd64:deb"}});
  ASSERT_TRUE(r.result) << r.result.error().message();
  std::vector<std::string> names;
  for (const Part& p : svc.parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"version", "meta", "sums", "sums_signature", "file"}));
  EXPECT_EQ(svc.parts[4].filename, "pkg.deb");
}

// A trailing colon gives an empty fourth field, which is sent as an empty name instead of falling
// back to the base name.
TEST(CIPublish, AFourthFieldLeftEmptySendsAnEmptyName) {
  TempDir dir;
  testing::WriteFile(dir / "f", "x");
  Service svc;
  StandIn s(std::ref(svc));
  Outcome r = publishWith(s, {"app", "1.2.3", "", {dir / "f" + ":p:f:"}});
  ASSERT_TRUE(r.result) << r.result.error().message();
  // parts[1] is meta here, because the empty notes left out the notes part.
  EXPECT_EQ(svc.parts[1].content, "[{\"format\":\"f\",\"name\":\"\",\"platform\":\"p\"}]");
  EXPECT_EQ(svc.parts[4].filename, "");
}

// Each case alters the service's answer. The heading is printed before the check, so it appears
// even when publish then fails on a changed size, digest or name or a missing entry; an extra
// entry is accepted.
TEST(CIPublish, WhatTheServiceRecordedIsCheckedAfterTheLinesArePrinted) {
  TempDir dir;
  testing::WriteFile(dir / "a", "aaa");
  testing::WriteFile(dir / "b", "bbb");
  struct Case {
    std::string what;
    std::function<void(nlohmann::json&)> tamper;
    std::string err;
  };
  // Errors name the uploaded file whose record differs; erasing entry 0 is reported against a.
  const Case cases[] = {
      {"another size", [](nlohmann::json& v) { v["files"][1]["size"] = 4; },
       "the service recorded b differently from what was uploaded"},
      {"another digest", [](nlohmann::json& v) { v["files"][0]["sha256"] = std::string(64, '0'); },
       "the service recorded a differently from what was uploaded"},
      {"a file left out", [](nlohmann::json& v) { v["files"].erase(0); },
       "the service recorded a differently from what was uploaded"},
      {"another name", [](nlohmann::json& v) { v["files"][1]["name"] = "c"; },
       "the service recorded b differently from what was uploaded"},
      {"an extra file is ignored",
       [](nlohmann::json& v) { v["files"].push_back({{"name", "z"}, {"sha256", "00"}, {"size", 1}, {"url", "u"}}); },
       ""},
  };
  for (const Case& c : cases) {
    Service svc;
    svc.tamper = c.tamper;
    StandIn s(std::ref(svc));
    Outcome r = publishWith(s, {"app", "1.2.3", "", {dir / "a" + ":p:f", dir / "b" + ":p:f"}});
    EXPECT_EQ(r.out.rfind("published app 1.2.3\n", 0), 0u) << c.what;
    if (c.err.empty()) {
      EXPECT_TRUE(r.result) << c.what;
      continue;
    }
    ASSERT_FALSE(r.result) << c.what;
    EXPECT_EQ(r.result.error().message(), c.err) << c.what;
  }
}

// Each case must fail before any connection: no files, too few or too many fields, a bad spec
// after a good one, a line break in the name, unreadable notes, or a missing file.
TEST(CIPublish, BadInputStopsBeforeAnyRequest) {
  TempDir dir;
  testing::WriteFile(dir / "f", "x");
  std::string f = dir / "f";
  struct Case {
    std::vector<std::string> files;
    std::string notes, err;
  };
  // The message quotes the spec with CR and LF shown as \r and \n; "x:y" still fails after f's
  // spec passed, so every spec is checked before sending.
  const Case cases[] = {
      {{}, "", "no --file"},
      {{f + ":linux"}, "", "--file \"" + f + ":linux\": want <path>:<platform>:<format>[:<name>]"},
      {{f + ":a:b:c:d"}, "", "--file \"" + f + ":a:b:c:d\": want <path>:<platform>:<format>[:<name>]"},
      {{f + ":p:f", "x:y"}, "", "--file \"x:y\": want <path>:<platform>:<format>[:<name>]"},
      {{f + ":p:f:bad\r\nname"}, "", "--file \"" + f + ":p:f:bad\\r\\nname\": the file name holds a line break"},
      {{f + ":p:f"}, "@" + (dir / "no-notes"), "open " + (dir / "no-notes")},
      {{dir / "missing" + ":p:f"}, "", "open " + (dir / "missing")},
  };
  for (const Case& c : cases) {
    Service svc;
    StandIn s(std::ref(svc));
    Outcome r = publishWith(s, {"app", "1.2.3", c.notes, c.files});
    ASSERT_FALSE(r.result) << c.err;
    EXPECT_EQ(r.result.error().message().substr(0, c.err.size()), c.err);
    // No connection at all shows that the input was refused before the client reached the network.
    EXPECT_EQ(s.connections(), 0) << c.err;
  }
}

// With AnswerEarly the server answers without reading the body. publish must report the service's
// status and JSON error, print nothing on standard output, and have sent only the headers.
TEST(CIPublish, ARefusalBeforeTheBodyIsReportedAsTheServiceAnswered) {
  TempDir dir;
  testing::WriteFile(dir / "big", std::string(8 << 20, 'b'));
  // StatusLine gives the code with its reason phrase, as in the "404 Not Found" seen earlier.
  for (int status : {401, 403, 404}) {
    StandIn s([&](const HttpExchange&) {
      return JsonAnswer(status, "{\"error\":\"refused here\"}\n");
    });
    s.AnswerEarly(true);
    Outcome r = publishWith(s, {"app", "1.2.3", "", {dir / "big" + ":p:f"}});
    ASSERT_FALSE(r.result) << status;
    EXPECT_EQ(r.result.error().message(),
              "POST /api/v1/apps/app/versions: " + StatusLine(status) + ": {\"error\":\"refused here\"}");
    EXPECT_EQ(r.out, "");
    // The client waited for the go-ahead: not one byte of the file left.
    for (int i = 0; i < 100 && s.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The client sent Expect: 100-continue, so the refusal arrived before it released any of the 8
    // MiB body.
    EXPECT_EQ(reqs[0].headers["expect"], "100-continue");
    EXPECT_EQ(reqs[0].body, "");
  }
}

// The server reads 1 MiB of the 16 MiB body and then answers 413; the client must report that
// answer rather than the failed write that follows.
TEST(CIPublish, ARefusalAfterPartOfTheBodyIsStillTheServicesAnswer) {
  TempDir dir;
  testing::WriteFile(dir / "big", std::string(16 << 20, 'b'));
  StandIn s([&](const HttpExchange&) {
    HttpAnswer a = JsonAnswer(413, "{\"error\":\"request body too large\"}\n");
    a.readBody = 1 << 20;
    return a;
  });
  s.AnswerEarly(true);
  Outcome r = publishWith(s, {"app", "1.2.3", "", {dir / "big" + ":p:f"}});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message(),
            "POST /api/v1/apps/app/versions: 413 Request Entity Too Large: {\"error\":\"request body too large\"}");
}

TEST(CIPublish, BrokenAnswersAndDroppedConnectionsFailClearly) {
  TempDir dir;
  testing::WriteFile(dir / "big", std::string(16 << 20, 'b'));
  struct Case {
    std::string what;
    HttpAnswer answer;
    bool early;
    std::string err;
  };
  HttpAnswer dropMidway;
  // A status of 0 with readBody set is the case named below: the server reads 1 MiB and closes the
  // connection without answering.
  dropMidway.status = 0;
  dropMidway.readBody = 1 << 20;
  const Case cases[] = {
      {"html", {200, {{"Content-Type", "text/html"}}, "<html>proxy login</html>"}, false,
       "POST /api/v1/apps/app/versions: the answer (text/html) is not JSON: "},
      {"empty", {201, {}, ""}, false,
       "POST /api/v1/apps/app/versions: 201 Created with an empty body where JSON was expected"},
      {"5xx", {502, {{"Content-Type", "text/html"}}, "<h1>Bad Gateway</h1>\n"}, false,
       "POST /api/v1/apps/app/versions: 502 Bad Gateway: <h1>Bad Gateway</h1>"},
      {"dropped mid-upload", dropMidway, true, "Post \"http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    StandIn s([&](const HttpExchange&) { return c.answer; });
    s.AnswerEarly(c.early);
    Outcome r = publishWith(s, {"app", "1.2.3", "", {dir / "big" + ":p:f"}});
    ASSERT_FALSE(r.result) << c.what;
    // Only prefixes are compared, since the transport error goes on with the port and the system's
    // wording.
    EXPECT_EQ(r.result.error().message().substr(0, c.err.size()), c.err) << c.what << ": " << r.result.error().message();
    EXPECT_EQ(r.out, "") << c.what;
  }
}

// The form is given a measured length that differs from the file's actual 10 bytes; reading the
// body must fail once the difference shows, naming the file and the measured length.
TEST(CIMultipartBody, AFileThatChangedSinceItWasHashedEndsTheRequest) {
  TempDir dir;
  testing::WriteFile(dir / "f", "0123456789");
  struct Case {
    int64_t measured;
    std::string err;
  };
  const Case cases[] = {
      {12, "read " + (dir / "f") + ": the file is shorter than the 12 bytes it had when it was hashed"},
      {8, "read " + (dir / "f") + ": the file grew past the 8 bytes it had when it was hashed"},
  };
  for (const Case& c : cases) {
    MultipartForm form("b");
    ASSERT_TRUE(form.File("file", "f", dir / "f", c.measured));
    auto body = form.Finish();
    // The buffer is sized from the declared length, which uses the measured size: with 12 the file
    // runs out early, and with 8 it still has bytes left at the end.
    std::string sent(static_cast<size_t>(body->Size()), '\0');
    Result<size_t> got = size_t{0};
    size_t off = 0;
    // Reads 3 bytes at a time until a read fails or the declared length is reached, and the loop
    // must end on a failure.
    while (got && off < sent.size()) {
      got = body->Read(sent.data() + off, 3);
      if (got) off += *got;
    }
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
}

// Size is known before any read and matches the exact bytes, and reading twice with Rewind between
// gives the same bytes both times.
TEST(CIMultipartBody, LengthIsKnownUpFrontAndTheBodyRewinds) {
  TempDir dir;
  testing::WriteFile(dir / "f", "file bytes");
  MultipartForm form("BOUNDARY");
  ASSERT_TRUE(form.Field("version", "1.0.0"));
  ASSERT_TRUE(form.File("file", "a\"b\\c", dir / "f", 10));
  // A file name holding a line break is refused, and the refused part adds nothing to the body, as
  // want shows.
  EXPECT_FALSE(form.File("file", "x\ny", dir / "f", 10));
  auto body = form.Finish();
  const std::string want =
      "--BOUNDARY\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n1.0.0"
      "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nfile bytes"
      "\r\n--BOUNDARY--\r\n";
  EXPECT_EQ(body->Size(), static_cast<int64_t>(want.size()));
  for (int round = 0; round < 2; ++round) {
    std::string got;
    // A 7-byte buffer makes reads straddle part boundaries, so the generated headers and the file
    // bytes must join up across calls.
    char buf[7];
    while (true) {
      auto n = body->Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, want);
    // Rewind must succeed so the second round starts again from the first byte.
    EXPECT_TRUE(body->Rewind());
  }
}

}  // namespace
}  // namespace dovrane::cli::ci
