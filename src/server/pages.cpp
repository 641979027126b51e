// The pages and their templates, on kainjow mustache: variables are
// HTML-escaped unless written in triple braces, which the templates use only
// for the page body inside the layout and for the measured text of "pad".
// Links are built here, each path segment percent-encoded, then escaped by
// the template like any other text.
//
// Rendering reads the parsed templates only. The library writes to a
// template solely when a render fails, which only a fault in the template's
// own text can cause (a function used as a plain variable); the tests render
// every template with every section filled.
#include "server/pages.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <map>

#include "server/files.h"
#include "server/server.h"
#include "service/service.h"
#include "util/strings.h"
#include "util/time.h"

namespace dovrane::embedded {
const std::vector<std::pair<std::string_view, std::string_view>>& templates();
}

namespace dovrane::server {

namespace mustache = kainjow::mustache;

struct Templates::Impl {
  std::map<std::string, mustache::mustache, std::less<>> byName;
};

Templates::Templates(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Templates::~Templates() = default;

Result<std::shared_ptr<const Templates>> Templates::Parse(const Files& files) {
  auto impl = std::make_unique<Impl>();
  for (const auto& [file, text] : files) {
    constexpr std::string_view kExt = ".html";
    if (file.size() <= kExt.size() || !file.ends_with(kExt)) continue;
    mustache::mustache t{std::string(text)};
    if (!t.is_valid()) return Failf("template {}: {}", file, t.error_message());
    impl->byName.emplace(std::string(file.substr(0, file.size() - kExt.size())), std::move(t));
  }
  for (const char* name : {"layout", "index", "listing", "latest", "autoindex"}) {
    if (!impl->byName.count(name)) return Failf("template {}.html is missing", name);
  }
  return std::shared_ptr<const Templates>(new Templates(std::move(impl)));
}

namespace {

const Templates& carried() {
  static const std::shared_ptr<const Templates> t = [] {
    auto parsed = Templates::Parse(embedded::templates());
    if (!parsed) {
      std::fprintf(stderr, "error: %s\n", parsed.error().message().c_str());
      std::exit(1);
    }
    return *parsed;
  }();
  return *t;
}

// The template functions, present in every page's data: {{#size}}...{{/size}}
// writes the byte count inside as humanSize, {{#pad}}...{{/pad}} the spaces
// that fill the text inside to 50 bytes.
void addFunctions(mustache::data& d) {
  d["size"] = mustache::lambda2{[](const std::string& text, const mustache::renderer& render) {
    auto n = ParseInt64(TrimSpace(render(text)));
    return n ? humanSize(*n) : std::string();
  }};
  d["pad"] = mustache::lambda2{
      [](const std::string& text, const mustache::renderer& render) { return pad(render(text)); }};
}

// Executes one template into memory. Its name must be one of the set.
Result<std::string> execute(std::string_view name, mustache::data data) {
  const auto& byName = carried().impl().byName;
  auto it = byName.find(name);
  if (it == byName.end()) return Failf("template {}: not defined", name);
  addFunctions(data);
  // The library's render is not const, but the tree it walks is only read.
  auto& t = const_cast<mustache::mustache&>(it->second);
  // Straight into one string: the library's own render goes through an
  // ostringstream, whose growth was most of a large listing's cost.
  std::string out;
  out.reserve(64 << 10);
  t.render(data, [&out](const std::string& piece) { out += piece; });
  if (!t.is_valid()) return Failf("template {}: {}", name, t.error_message());
  return out;
}

// render: a page inside the layout, answered 200 once it is whole.
Status render(Response& res, std::string_view name, std::string_view title, mustache::data data) {
  DOVRANE_ASSIGN(std::string body, execute(name, std::move(data)));
  mustache::data page;
  page["title"] = std::string(title);
  page["body"] = std::move(body);
  DOVRANE_ASSIGN(std::string html, execute("layout", std::move(page)));
  res.Text(200, "text/html; charset=UTF-8", std::move(html));
  return Ok();
}

mustache::data appData(const models::App& app) {
  mustache::data d;
  d["Name"] = app.Name;
  d["Slug"] = app.Slug;
  d["Kind"] = std::string(models::Text(app.Kind));
  d["Token"] = !app.Public();
  return d;
}

// "<base>/<app>/latest/<platform>.<format>".
std::string latestURL(std::string_view base, std::string_view app, const models::File& f) {
  return fmt::format("{}/{}/latest/{}", base, pathEscape(app), pathEscape(f.Platform + "." + f.Format));
}

mustache::data latestButtons(std::string_view base, std::string_view app,
                             const std::vector<models::File>& files) {
  mustache::list list;
  list.reserve(files.size());
  for (const models::File& f : files) {
    mustache::data d;
    d["Platform"] = f.Platform;
    d["Format"] = f.Format;
    d["LatestURL"] = latestURL(base, app, f);
    list.push_back(std::move(d));
  }
  return mustache::data(list);
}

// One row of the listing (listingVersion): the version, its files and links,
// whether the stable channel names it, and the name of its signing key.
mustache::data listingVersion(const Server& s, const models::Version& v, bool current) {
  const std::string base = s.Cfg().PublicBase();
  const std::string dir = fmt::format("{}/{}/{}/", base, pathEscape(v.App), pathEscape(v.Version));
  mustache::data d;
  d["Version"] = v.Version;
  d["Current"] = current;
  d["Signed"] = !v.SignedBy.empty();
  std::string signer = v.SignedBy.empty() ? "" : s.Svc()->Keys().KeyName(v.SignedBy);
  d["HasSigner"] = !signer.empty();
  d["SignerName"] = signer;
  d["SignedBy"] = v.SignedBy;
  d["Date"] = FormatDate(v.PublishedAt);
  d["HasVersionCode"] = v.VersionCode != 0;
  d["VersionCode"] = std::to_string(v.VersionCode);
  d["SumsURL"] = dir + "SHA256SUMS";
  d["SignatureURL"] = dir + "SHA256SUMS.minisig2";
  d["HasNotes"] = !v.Notes.empty();
  d["Notes"] = v.Notes;
  mustache::list files;
  files.reserve(v.Files.size());
  for (const models::File& f : v.Files) {
    mustache::data fd;
    fd["Name"] = f.Name;
    fd["URL"] = dir + pathEscape(f.Name);
    fd["Platform"] = f.Platform;
    fd["Format"] = f.Format;
    fd["Size"] = std::to_string(f.Size);
    fd["SHA256"] = f.SHA256;
    files.push_back(std::move(fd));
  }
  d["Files"] = mustache::data(std::move(files));
  return d;
}

}  // namespace

void loadTemplates() { carried(); }

std::string humanSize(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} kB", static_cast<double>(n) / 1024);
}

std::string pad(std::string_view text) {
  return text.size() >= 50 ? std::string() : std::string(50 - text.size(), ' ');
}

Status index(const Server& s, Request& req, Response& res) {
  DOVRANE_ASSIGN(std::vector<models::App> apps, s.Svc()->Apps().List(actorFrom(req)));
  mustache::list list;
  list.reserve(apps.size());
  for (const models::App& a : apps) {
    mustache::data d = appData(a);
    d["URL"] = "/" + pathEscape(a.Slug) + "/";
    list.push_back(std::move(d));
  }
  mustache::data data;
  data["Apps"] = mustache::data(std::move(list));
  data["Base"] = s.Cfg().PublicBase();
  res.Header().Set("Cache-Control", "no-cache");
  return render(res, "index", "Dovrane", std::move(data));
}

Status listing(const Server& s, Request&, Response& res, const models::App& app) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(std::vector<models::Version> versions, svc.Versions().List(app.Slug, false));
  // The page stands without a stable channel, whatever keeps it from being
  // read.
  std::string current;
  if (auto cur = svc.Channels().Current(app, "stable")) current = cur->Version.Version;

  const std::string base = s.Cfg().PublicBase();
  mustache::list rows;
  rows.reserve(versions.size());
  const models::Version* latest = nullptr;
  for (const models::Version& v : versions) {
    bool isCurrent = !current.empty() && v.Version == current;
    if (isCurrent) latest = &v;
    rows.push_back(listingVersion(s, v, isCurrent));
  }
  mustache::data data;
  data["App"] = appData(app);
  data["Versions"] = mustache::data(std::move(rows));
  data["Current"] = current;
  data["HasCurrent"] = !current.empty();
  if (latest) {
    mustache::data l;
    l["Version"] = latest->Version;
    l["Files"] = latestButtons(base, app.Slug, latest->Files);
    data["Latest"] = std::move(l);
  }
  data["Base"] = base;
  // Debian's minisign reads Ed25519 keys only ("Unsupported signature
  // algorithm" for the others): an app with an SLH-DSA key is checked with
  // dovrane's own verifier, which reads both.
  bool slhdsa = false;
  for (const signing::PublicKey& k : svc.Keys().AppKeys(app.Slug))
    slhdsa = slhdsa || k.algorithm == signing::KeyAlgorithm::kSLHDSA;
  data["VerifyWithDovrane"] = slhdsa;
  cors(res);
  res.Header().Set("Cache-Control", "no-cache");
  return render(res, "listing", app.Name, std::move(data));
}

Status latestIndex(const Server& s, Request& req, Response& res, const models::App& app) {
  DOVRANE_ASSIGN(service::Current cur, s.Svc()->Channels().Current(app, "stable"));
  const models::Version& v = cur.Version;
  if (v.Files.size() == 1) return serveFile(s, req, res, app, v, v.Files[0], v.Files[0].Name, false);

  const std::string base = s.Cfg().PublicBase();
  mustache::data version;
  version["Version"] = v.Version;
  version["Files"] = latestButtons(base, app.Slug, v.Files);
  mustache::data data;
  data["App"] = appData(app);
  data["AppURL"] = base + "/" + pathEscape(app.Slug) + "/";
  data["Version"] = std::move(version);
  data["Base"] = base;
  cors(res);
  res.Header().Set("Cache-Control", "no-cache");
  return render(res, "latest", app.Name, std::move(data));
}

// The folder index follows the bytes of nginx's `autoindex on` listing,
// which scripts parse: every line ends in CR LF; a link's target escapes
// every byte but the unreserved ones ("a+b" as "a%2Bb"); a name longer than
// 50 bytes shows its first 47 and "..>", and gets no padding.
Result<std::string> autoindexPage(std::string_view path, const std::vector<AutoindexRow>& rows) {
  constexpr size_t kColumn = 50;
  mustache::list list;
  list.reserve(rows.size());
  for (const AutoindexRow& r : rows) {
    mustache::data d;
    d["Name"] = r.Name;
    d["Text"] = r.Name.size() > kColumn ? r.Name.substr(0, kColumn - 3) + "..>" : r.Name;
    d["URL"] = boost::urls::encode(r.Name, boost::urls::unreserved_chars);
    d["Modified"] = r.Modified;
    d["SizeColumn"] = fmt::format("{:>19}", r.Size);
    list.push_back(std::move(d));
  }
  mustache::data data;
  data["Path"] = std::string(path);
  data["Rows"] = mustache::data(std::move(list));
  DOVRANE_ASSIGN(std::string lf, execute("autoindex", std::move(data)));
  std::string out;
  out.reserve(lf.size() + rows.size() + 8);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace dovrane::server
