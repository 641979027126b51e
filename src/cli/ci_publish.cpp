/*
 * Publishes one version: it parses each file argument, reads the notes, hashes every file, builds
 * a sums text from the names and digests, and signs it. Everything is then sent in a single
 * multipart POST while upload progress is shown. The sizes measured during hashing become the
 * sizes of the file parts, so the body length is fixed before sending. After the service answers,
 * the recorded files are printed and each uploaded name, digest and size is checked against them.
 * Only after that check passes are the optional log record filled and the sums hash returned.
 */
#include "cli/ci_publish.h"

#include <fmt/format.h>

#include "cli/ci_answers.h"
#include "cli/ci_multipart.h"
#include "cli/upload_progress.h"
#include "signing/documents.h"
#include "signing/minisign.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/stream.h"
#include "util/strings.h"

namespace dovrane::cli::ci {
namespace {

// When the argument gives no name, it defaults to the base name of the path.
struct FileArg {
  std::string path, platform, format, name;
};

// The last element of a path, as a file name: trailing slashes are dropped;
// "" gives "." and a path of slashes alone "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  // For example, "dist/app.tar.gz" gives "app.tar.gz".
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<FileArg> parseFileArg(const std::string& value) {
  // Splitting on every colon means a path that contains a colon yields extra fields.
  // "out/app.zip:linux:zip" gives the name "app.zip".
  auto f = Split(value, ":");
  if (f.size() != 3 && f.size() != 4)
    return Failf("--file {}: want <path>:<platform>:<format>[:<name>]", Quote(value));
  FileArg a{f[0], f[1], f[2], f.size() == 4 ? f[3] : baseName(f[0])};
  // The name travels in a part header of the upload, which a line break
  // would end early.
  if (a.name.find_first_of("\r\n") != std::string::npos)
    return Failf("--file {}: the file name holds a line break", Quote(value));
  return a;
}

Result<std::string> readNotes(const std::string& notes) {
  // A leading "@" reads the notes from the named file, with no size limit; any other text is used
  // as given.
  if (!notes.starts_with("@")) return notes;
  DOVRANE_ASSIGN(Reader r, OpenFile(notes.substr(1)));
  return ReadAll(*r, SIZE_MAX, notes.substr(1));
}

// The entries follow the order of the file arguments, which is also the order of the file parts.
std::string metaJSON(const std::vector<FileArg>& files) {
  JsonWriter w;
  w.BeginArray();
  for (const FileArg& f : files)
    w.BeginObject().Member("format", f.format).Member("name", f.name).Member("platform", f.platform).EndObject();
  w.EndArray();
  return w.Take();
}

struct Expected {
  std::string name, sha256;
  int64_t size;
};

}  // namespace

Result<std::string> publish(const CIClient& client, const signing::SecretKey& key, const PublishRequest& req,
                            const PublishOutput& output, const Clock& clock) {
  if (req.files.empty()) return Failf("no --file");
  std::vector<FileArg> files;
  for (const std::string& v : req.files) {
    DOVRANE_ASSIGN(FileArg a, parseFileArg(v));
    files.push_back(std::move(a));
  }
  DOVRANE_ASSIGN(std::string notes, readNotes(req.notes));

  std::vector<Expected> expected;
  std::vector<signing::SumsEntry> entries;
  for (const FileArg& f : files) {
    // Per its use here, first is the hex digest and second the byte count; both come from the same
    // read of the file.
    DOVRANE_ASSIGN(auto digest, fileSHA256(f.path));
    expected.push_back({f.name, digest.first, digest.second});
    entries.push_back({f.name, digest.first});
  }
  std::string sums = signing::Sums(entries);
  // The signature covers the sums text, using the time given by the injected clock.
  std::string signature = signPrehashed(sums, key, clock());

  MultipartForm form;
  DOVRANE_TRY(form.Field("version", req.version));
  // Empty notes leave out the notes field entirely.
  if (!notes.empty()) DOVRANE_TRY(form.Field("notes", notes));
  DOVRANE_TRY(form.Field("meta", metaJSON(files)));
  DOVRANE_TRY(form.Field("sums", sums));
  DOVRANE_TRY(form.Field("sums_signature", signature));
  // Every file part uses the field name "file" and is told the size measured when it was hashed.
  for (size_t i = 0; i < files.size(); ++i)
    DOVRANE_TRY(form.File("file", files[i].name, files[i].path, expected[i].size));
  // ContentType is read before Finish because Finish moves the segments out of the form.
  std::string contentType = form.ContentType();
  std::unique_ptr<client::Body> body = form.Finish();

  UploadProgress progress(output.err, body->Size(), output.terminal);
  ProgressBody watched(*body, progress);
  std::string path = "/api/v1/apps/" + PathSegment(req.app) + "/versions";
  auto answer = client.doRequest("POST", path, contentType, &watched, true);
  // Runs whether or not the request succeeded, so the progress display is always closed.
  progress.Finish();
  if (!answer) return Fail(answer.error());
  DOVRANE_ASSIGN(RecordedVersion recorded, DecodeVersion(*answer));

  // The lines are printed before the check below, so they appear even when that check fails.
  output.out << fmt::format("published {} {}\n", req.app, recorded.version);
  for (const RecordedFile& f : recorded.files) output.out << fmt::format("  {}  {}\n", f.sha256, f.url);
  output.out.flush();

  // Each uploaded file must match some recorded file on all three of name, digest and size;
  // recorded files beyond these are not checked.
  for (const Expected& e : expected) {
    bool same = false;
    for (const RecordedFile& f : recorded.files)
      if (f.name == e.name && f.sha256 == e.sha256 && f.size == e.size) same = true;
    if (!same) return Failf("the service recorded {} differently from what was uploaded", e.name);
  }
  // The record is written only after every file has matched.
  if (output.logged) *output.logged = signing::tlog::MakeRecord("sums", req.app, recorded.version, sums, signature);
  return signing::SHA256Hex(sums);
}

}  // namespace dovrane::cli::ci
