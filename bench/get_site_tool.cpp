// Writes a static copy of the download paths that `dovrane get` reads, for
// the get benchmark: `site <dir> <file>` lays out keys.json, the stable
// manifest, SHA256SUMS (each with its signature by fresh keys), the app
// document and the file under <dir> as the service's URL layout has them,
// and prints the root public key. Any static web server can then serve it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "signing/documents.h"
#include "signing/secret_key.h"
#include "util/json.h"
#include "util/stream.h"

using namespace dovrane;
using namespace std::chrono_literals;

namespace {

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "site") {
    std::fprintf(stderr, "usage: %s site <dir> <file>\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[2], file = argv[3];
  auto root = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  auto app = signing::GenerateSecretKey(signing::KeyAlgorithm::kEd25519);
  Time now = std::chrono::time_point_cast<std::chrono::seconds>(SystemNow());
  signing::KeyList list{.Issued = now - 1h, .Expires = now + 24h,
                        .Keys = {{app.Public().IdText(), "bench", app.Public().Base64(), {"demo"}}}};
  std::string keys = list.JSON();
  write(dir / "keys.json", keys);
  write(dir / "keys.json.minisig", signing::Sign(root, keys, now));

  auto in = OpenFile(file);
  if (!in) return std::fprintf(stderr, "%s\n", in.error().message().c_str()), 1;
  std::string name = file.filename();
  std::string digest;
  {
    std::ifstream f(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    digest = signing::SHA256Hex(bytes);
    write(dir / "demo/1.0.0" / name, bytes);
  }
  std::string sums = signing::Sums({{name, digest}});
  write(dir / "demo/1.0.0/SHA256SUMS", sums);
  write(dir / "demo/1.0.0/SHA256SUMS.minisig", signing::Sign(app, sums, now));
  signing::Manifest m{.App = "demo", .Channel = "stable", .Serial = 1, .Issued = now,
                      .Version = "1.0.0", .SumsSHA256 = signing::SHA256Hex(sums)};
  write(dir / "demo/channels/stable.json", m.Canonical());
  write(dir / "demo/channels/stable.json.minisig", signing::Sign(app, m.Canonical(), now));
  JsonWriter w;
  w.BeginObject().Key("versions").BeginArray().BeginObject().Member("version", "1.0.0");
  w.Key("files").BeginArray().BeginObject().Member("name", name).Member("platform", "any");
  w.Member("format", "bin").EndObject().EndArray().EndObject().EndArray().EndObject();
  write(dir / "api/v1/apps/demo", w.Take());
  std::printf("%s\n", root.Public().Base64().c_str());
  return 0;
}
