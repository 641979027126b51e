// The pages, each written by one function from its data, markup in order.
// Links are built here: every path segment goes through the writer's
// Segment, which percent-encodes it and escapes it for the attribute.
#include "server/pages.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/answer_cache.h"
#include "server/files.h"
#include "server/kept.h"
#include "protocol/http_error.h"
#include "server/metrics_instruments.h"
#include "server/pages_html.h"
#include "server/server.h"
#include "service/service.h"
#include "util/time.h"

namespace dovrane::server {

namespace {

// The layout every page but the folder index shares: the document up to
// the title, from the title to the page's own markup (the one style sheet),
// and the end.
constexpr std::string_view kLayoutStart = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<meta name="referrer" content="no-referrer">
<title>)html";
constexpr std::string_view kLayoutStyle = R"html(</title>
<link rel="icon" href="data:,">
<style>
:root {
  --bg: #ffffff; --fg: #1d2125; --muted: #5b636b; --line: #d9dee3; --link: #0a58b0;
  --code: #f3f5f7; --tag: #eceff2; --tag-fg: #3b4249;
  --ok: #e2f5e7; --ok-fg: #17653a; --bad: #fde8e8; --bad-fg: #a3222d;
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #111417; --fg: #e4e7ea; --muted: #99a2ab; --line: #2c3238; --link: #73b4ff;
    --code: #1b2025; --tag: #262c32; --tag-fg: #c5ccd3;
    --ok: #143322; --ok-fg: #7fdca1; --bad: #3d171b; --bad-fg: #ff9ea6;
  }
}
* { box-sizing: border-box; }
html { background: var(--bg); color: var(--fg); }
body {
  margin: 0; padding: 2rem 1rem 3rem;
  font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
}
main { max-width: 880px; margin: 0 auto; }
a { color: var(--link); text-decoration: none; }
a:hover { text-decoration: underline; }
h1 { font-size: 1.8rem; margin: 0.2rem 0 0.4rem; }
h2 { font-size: 1.2rem; margin: 0 0 0.3rem; display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.4rem; }
code, pre { font: 0.85rem/1.45 ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
code { background: var(--code); padding: 0.05rem 0.3rem; border-radius: 4px; word-break: break-all; }
pre { background: var(--code); padding: 0.7rem 0.9rem; border-radius: 6px; overflow-x: auto; }
pre code { background: none; padding: 0; word-break: normal; }
pre.notes { white-space: pre-wrap; word-break: break-word; font-family: inherit; font-size: 0.95rem; }
.meta { color: var(--muted); font-size: 0.9rem; }
.crumbs { font-size: 0.9rem; color: var(--muted); }
.tag {
  display: inline-block; font-size: 0.75rem; font-weight: 600; line-height: 1.4;
  padding: 0 0.45rem; border-radius: 999px; background: var(--tag); color: var(--tag-fg);
}
.tag.ok { background: var(--ok); color: var(--ok-fg); }
.tag.bad { background: var(--bad); color: var(--bad-fg); }
.button {
  display: inline-block; margin: 0 0.4rem 0.4rem 0; padding: 0.35rem 0.9rem;
  border: 1px solid var(--link); border-radius: 6px; font-weight: 600;
}
.button:hover { background: var(--code); text-decoration: none; }
section { border-top: 1px solid var(--line); padding: 1.1rem 0 0.6rem; margin-top: 1rem; }
ul.apps { list-style: none; padding: 0; }
ul.apps li { padding: 0.55rem 0; border-bottom: 1px solid var(--line); }
ul.apps li a { font-weight: 600; margin-right: 0.4rem; }
table { width: 100%; border-collapse: collapse; margin: 0.5rem 0; font-size: 0.92rem; }
th, td { text-align: left; padding: 0.35rem 0.5rem 0.35rem 0; border-bottom: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-weight: 600; font-size: 0.8rem; }
td.size, th.size { text-align: right; white-space: nowrap; }
td.hash code { font-size: 0.75rem; }
@media (max-width: 600px) { .hash { display: none; } }
</style>
</head>
<body>
<main>
)html";
constexpr std::string_view kLayoutEnd = R"html(
</main>
</body>
</html>
)html";

// The bytes a page's own markup adds to its texts, about: what the writer
// reserves, so that it seldom grows.
constexpr size_t kLayoutBytes = kLayoutStart.size() + kLayoutStyle.size() + kLayoutEnd.size();
constexpr size_t kVersionMarkup = 900;  // one version's section without its files
constexpr size_t kFileMarkup = 260;     // one row of a version's file table

// A block that a page leaves out leaves an empty line in its place: the
// layout that the pages have always had, kept byte for byte.
void leftOut(HtmlWriter& w) { w.Raw("\n"); }

void layoutStart(HtmlWriter& w, std::string_view title) {
  w.Raw(kLayoutStart).Text(title).Raw(kLayoutStyle);
}

// "<base>/<app>/latest/<platform>.<format>" buttons, one per file.
void latestButtons(HtmlWriter& w, std::string_view base, std::string_view app,
                   const std::vector<models::File>& files) {
  for (const models::File& f : files) {
    w.Raw(R"(<a class="button" href=")").Attr(base).Raw("/").Segment(app).Raw("/latest/");
    w.Segment(f.Platform).Raw(".").Segment(f.Format).Raw(R"(">)");
    w.Text(f.Platform).Raw(" &middot; ").Text(f.Format).Raw("</a>");
  }
}

// "<base>/<app>/<version>/<name>".
void versionLink(HtmlWriter& w, std::string_view base, const models::Version& v,
                 std::string_view name) {
  w.Attr(base).Raw("/").Segment(v.App).Raw("/").Segment(v.Version).Raw("/").Segment(name);
}

// One version's section of the listing: heading with its tags and date,
// signature line, file table, notes.
void listingVersion(HtmlWriter& w, std::string_view base, const models::Version& v,
                    std::string_view signer, bool current) {
  const bool signedBy = !v.SignedBy.empty();
  w.Raw(R"(<section class="version" id="v)").Attr(v.Version).Raw(R"(">
<h2>)").Text(v.Version);
  if (current) w.Raw(R"( <span class="tag">stable</span>)");
  if (signedBy) {
    w.Raw(R"( <span class="tag ok">signed</span>)");
  } else {
    w.Raw(R"( <span class="tag bad" title="No signature: check this version's files by other means">unsigned</span>)");
  }
  w.Raw(R"( <span class="meta">)").Text(FormatDate(v.PublishedAt));
  if (v.VersionCode != 0) w.Raw(" &middot; versionCode ").Int(v.VersionCode);
  w.Raw("</span></h2>\n");
  if (signedBy) {
    w.Raw(R"(<p class="meta">Signed by )");
    if (!signer.empty()) w.Text(signer).Raw(" ");
    w.Raw("<code>").Text(v.SignedBy).Raw(R"(</code> &middot; <a href=")");
    versionLink(w, base, v, "SHA256SUMS");
    w.Raw(R"(">SHA256SUMS</a> &middot; <a href=")");
    versionLink(w, base, v, "SHA256SUMS.minisig2");
    w.Raw(R"(">signature</a></p>
)");
    leftOut(w);
  } else {
    leftOut(w);
    w.Raw(R"(<p class="meta">No signature &middot; <a href=")");
    versionLink(w, base, v, "SHA256SUMS");
    w.Raw(R"(">SHA256SUMS</a> (unsigned)</p>
)");
  }
  w.Raw(R"(<table>
<thead><tr><th>File</th><th>Platform</th><th class="size">Size</th><th class="hash">SHA-256</th></tr></thead>
<tbody>
)");
  for (const models::File& f : v.Files) {
    w.Raw(R"(<tr><td><a href=")");
    versionLink(w, base, v, f.Name);
    w.Raw(R"(">)").Text(f.Name).Raw("</a></td><td>");
    w.Text(f.Platform).Raw(" &middot; ").Text(f.Format).Raw(R"(</td><td class="size">)");
    w.Raw(humanSize(f.Size)).Raw(R"(</td><td class="hash"><code>)").Text(f.SHA256);
    w.Raw("</code></td></tr>\n");
  }
  w.Raw(R"(</tbody>
</table>
)");
  if (!v.Notes.empty()) {
    w.Raw(R"(<pre class="notes">)").Text(v.Notes).Raw("</pre>\n");
  } else {
    leftOut(w);
  }
  w.Raw("</section>\n");
}

size_t listingBytes(const ListingData& d) {
  size_t n = kLayoutBytes + 4 * d.app.Name.size() + 2048;
  const size_t base = d.base.size() + d.app.Slug.size();
  for (const models::Version& v : d.versions) {
    const size_t dir = base + v.Version.size() + 3;
    n += kVersionMarkup + 3 * dir + 4 * v.Version.size() + v.SignedBy.size() + v.Notes.size() * 5 / 4;
    for (const models::File& f : v.Files) {
      n += kFileMarkup + dir + 2 * f.Name.size() + f.Platform.size() + f.Format.size() +
           f.SHA256.size();
    }
  }
  return n;
}

}  // namespace

// ---- The pages ----

std::string indexPage(const std::vector<models::App>& apps) {
  HtmlWriter w(kLayoutBytes + 1024 + apps.size() * 160);
  layoutStart(w, "Dovrane");
  w.Raw(R"(<h1>Dovrane</h1>
<p class="meta">The one place where signed versions are served. As JSON: <a href="/api/v1/apps">/api/v1/apps</a> &middot; the keys that sign them: <a href="/keys.json">keys.json</a></p>
<ul class="apps">
)");
  for (const models::App& a : apps) {
    w.Raw(R"(<li><a href="/)").Segment(a.Slug).Raw(R"(/">)").Text(a.Name);
    w.Raw(R"(</a><span class="meta">)").Text(a.Slug).Raw(" &middot; ").Text(models::Text(a.Kind));
    w.Raw("</span>");
    if (!a.Public()) w.Raw(R"( <span class="tag">token</span>)");
    w.Raw("</li>\n");
  }
  leftOut(w);  // the apps, or the line that there are none
  if (apps.empty()) w.Raw(R"(<li class="meta">No apps.</li>
)");
  w.Raw("</ul>\n").Raw(kLayoutEnd);
  return w.Take();
}

std::string listingPage(const ListingData& d) {
  const std::string_view base = d.base;
  HtmlWriter w(listingBytes(d));
  layoutStart(w, d.app.Name);
  w.Raw(R"(<nav class="crumbs"><a href=")").Attr(base).Raw(R"(/">Dovrane</a></nav>
<h1>)").Text(d.app.Name).Raw(R"(</h1>
<p class="meta">)");
  const bool hasCurrent = !d.current.empty();
  if (hasCurrent && !d.rolling.empty()) {
    w.Raw("Stable: ").Text(d.rolling).Raw(" (").Text(d.current).Raw(" for the rest) &middot; ");
  } else if (hasCurrent) {
    w.Raw("Stable: ").Text(d.current).Raw(" &middot; ");
  }
  w.Raw(R"(<a href="index.json">index.json</a>)");
  if (hasCurrent) {
    w.Raw(R"( &middot; <a href="channels/stable.json">stable.json</a> and <a href="channels/stable.json.minisig2">its signature</a>)");
  }
  w.Raw(R"( &middot; <a href=")").Attr(base).Raw(R"(/keys.json">keys.json</a></p>
<p>Every version lists its files with their SHA-256 in its SHA256SUMS, which the app's key signs. To check a download, verify SHA256SUMS with the app's public key from keys.json, then the files:</p>
)");
  if (d.verifyWithDovrane) {
    w.Raw(R"(<p class="meta">This app's key is SLH-DSA, which minisign does not read: save the key's Base64 text from keys.json in a file and check with dovrane.</p>
<pre><code>dovrane key verify &lt;app public key file&gt; SHA256SUMS -x SHA256SUMS.minisig2
)");
  } else {
    leftOut(w);
    w.Raw(R"(<pre><code>minisign -V -P &lt;app public key&gt; -m SHA256SUMS -x SHA256SUMS.minisig2
)");
  }
  w.Raw(R"(sha256sum --check --ignore-missing SHA256SUMS</code></pre>
)");
  // The download buttons of the stable version, when it is listed.
  const models::Version* latest = nullptr;
  for (const models::Version& v : d.versions) {
    if (hasCurrent && v.Version == d.current) latest = &v;
  }
  if (!latest) {
    leftOut(w);
  } else {
    w.Raw(R"(<section class="latest">
<h2>Download the latest <span class="meta">)").Text(latest->Version).Raw(R"(</span></h2>
<p>)");
    latestButtons(w, base, d.app.Slug, latest->Files);
    w.Raw(R"(</p>
<p class="meta">These links always serve the current stable version.</p>
</section>
)");
  }
  for (size_t i = 0; i < d.versions.size(); ++i) {
    const models::Version& v = d.versions[i];
    listingVersion(w, base, v, i < d.signers.size() ? d.signers[i] : std::string_view(),
                   hasCurrent && v.Version == d.current);
  }
  leftOut(w);  // the versions, or the line that there are none
  if (d.versions.empty()) w.Raw(R"(<section class="meta">No versions yet.</section>
)");
  w.Raw(kLayoutEnd);
  return w.Take();
}

std::string latestPage(std::string_view base, const models::App& app, const models::Version& v) {
  HtmlWriter w(kLayoutBytes + 1024 + v.Files.size() * 200);
  layoutStart(w, app.Name);
  w.Raw(R"(<nav class="crumbs"><a href=")").Attr(base).Raw(R"(/">Dovrane</a> / <a href=")");
  w.Attr(base).Raw("/").Segment(app.Slug).Raw(R"(/">)").Text(app.Name).Raw(R"(</a></nav>
<h1>)").Text(app.Name).Raw(" ").Text(v.Version).Raw(R"(</h1>
<p class="meta">The current stable version. Each link always serves the latest one.</p>
<p>)");
  latestButtons(w, base, app.Slug, v.Files);
  w.Raw("</p>\n").Raw(kLayoutEnd);
  return w.Take();
}

// The folder index follows the bytes of nginx's `autoindex on` listing,
// which scripts parse: every line ends in CR LF; a link's target escapes
// every byte but the unreserved ones ("a+b" as "a%2Bb"); a name longer than
// 50 bytes shows its first 47 and "..>", and gets no padding.
Result<std::string> autoindexPage(std::string_view path, const std::vector<AutoindexRow>& rows) {
  constexpr size_t kColumn = 50;
  size_t bytes = 256 + 3 * path.size();
  for (const AutoindexRow& r : rows) bytes += 120 + 3 * r.Name.size();
  HtmlWriter w(bytes);
  w.Raw("<html>\r\n<head><title>Index of ").Text(path).Raw("</title></head>\r\n<body>\r\n");
  w.Raw("<h1>Index of ").Text(path).Raw("</h1><hr><pre><a href=\"../\">../</a>\r\n");
  for (const AutoindexRow& r : rows) {
    w.Raw("<a href=\"").Encoded(r.Name).Raw("\">");
    if (r.Name.size() > kColumn) {
      w.Text(std::string_view(r.Name).substr(0, kColumn - 3)).Raw("..&gt;");
    } else {
      w.Text(r.Name);
    }
    w.Raw("</a>").Spaces(kColumn - std::min(r.Name.size(), kColumn)).Raw(" ").Text(r.Modified);
    w.Raw(" ").Spaces(19 - std::min<size_t>(r.Size.size(), 19)).Text(r.Size).Raw("\r\n");
  }
  if (rows.empty()) w.Raw("\r\n");  // an empty line where the rows would be
  w.Raw("</pre><hr></body>\r\n</html>\r\n");
  return w.Take();
}

std::string humanSize(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} kB", static_cast<double>(n) / 1024);
}

std::string pad(std::string_view text) {
  return text.size() >= 50 ? std::string() : std::string(50 - text.size(), ' ');
}

// ---- The gate ----

RenderGate::RenderGate(int64_t limit, std::chrono::milliseconds wait, Instruments* metrics)
    : limit_(std::max<int64_t>(limit, 1)), wait_(wait), metrics_(metrics) {}

RenderGate::Turn::~Turn() {
  if (gate_) gate_->leave();
}

Result<RenderGate::Turn> RenderGate::Enter() {
  MutexLock lock(mu_);
  if (running_ >= limit_) {
    if (metrics_) metrics_->RenderWaited();
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    ++waiting_;
    while (running_ >= limit_ && freed_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
    }
    --waiting_;
    if (running_ >= limit_) {
      if (metrics_) metrics_->RenderRefused();
      return Fail(HTTPError(503, "busy: too many pages are being built at once; try again shortly"));
    }
  }
  ++running_;
  return Turn(this);
}

int64_t RenderGate::Running() const {
  MutexLock lock(mu_);
  return running_;
}

int64_t RenderGate::Waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

void RenderGate::leave() {
  {
    MutexLock lock(mu_);
    --running_;
  }
  freed_.notify_one();
}

// ---- The handlers: gather the data, render, answer ----

namespace {

// A page as a kept answer, never cached by browsers without asking.
std::shared_ptr<const KeptAnswer> pageAnswer(std::string html, bool withCors) {
  return MakeAnswer(std::move(html), "text/html; charset=UTF-8", "no-cache", withCors);
}

}  // namespace

Status index(const Server& s, Request& req, Response& res) {
  // The page shows the apps the caller sees: every public one, and the
  // token apps that the caller's token covers, which name the variant.
  const service::Actor& actor = actorFrom(req);
  std::string variant = "public";
  if (auto cat = s.Svc()->Snapshot()) {
    for (const auto& a : cat->apps) {
      if (!a->app.Public() && actor.sees(a->app)) variant += "," + a->app.Slug;
    }
  }
  return ServeKept(s, req, res, CatalogueAnswerKey(s, "home", variant),
                   [&]() -> Result<std::shared_ptr<const KeptAnswer>> {
                     DOVRANE_ASSIGN(std::vector<models::App> apps, s.Svc()->Apps().List(actor));
                     return pageAnswer(indexPage(apps), false);
                   });
}

namespace {

Result<std::shared_ptr<const KeptAnswer>> listingAnswer(const Server& s, const models::App& app) {
  service::Service& svc = *s.Svc();
  DOVRANE_ASSIGN(std::vector<models::Version> versions, svc.Versions().List(app.Slug, false));
  // The page stands without a stable channel, whatever keeps it from being
  // read.
  // During a staged rollout the page shows what most devices have, and
  // says what rolls out to how many.
  std::string current, rolling;
  if (auto cur = svc.Channels().Current(app, "stable")) {
    current = cur->For("").Version;
    if (current != cur->Version.Version)
      rolling = fmt::format("{} to {}% of devices", cur->Version.Version, cur->Channel.Rollout);
  }
  std::vector<std::string> signers;
  signers.reserve(versions.size());
  for (const models::Version& v : versions)
    signers.push_back(v.SignedBy.empty() ? std::string() : svc.Keys().KeyName(v.SignedBy));
  // Debian's minisign reads Ed25519 keys only ("Unsupported signature
  // algorithm" for the others): an app with an SLH-DSA key is checked with
  // dovrane's own verifier, which reads both.
  bool slhdsa = false;
  for (const signing::PublicKey& k : svc.Keys().AppKeys(app.Slug))
    slhdsa = slhdsa || k.algorithm == signing::KeyAlgorithm::kSLHDSA;
  const std::string base = s.Cfg().PublicBase();
  return pageAnswer(listingPage({base, app, versions, signers, current, slhdsa, rolling}), true);
}

}  // namespace

Status listing(const Server& s, Request& req, Response& res, const models::App& app) {
  return ServeKept(s, req, res, AppAnswerKey(s, "listing", app.Slug, ""),
                   [&] { return listingAnswer(s, app); });
}

Status latestIndex(const Server& s, Request& req, Response& res, const models::App& app) {
  DOVRANE_ASSIGN(service::Current cur, s.Svc()->Channels().Current(app, "stable"));
  DOVRANE_ASSIGN(std::string device, DeviceOf(req));
  const models::Version& v = cur.For(device);
  if (v.Files.size() == 1) return serveFile(s, req, res, app, v, v.Files[0], v.Files[0].Name, false);
  return ServeKept(s, req, res, AppAnswerKey(s, "latest", app.Slug, v.Version), [&] {
    return Result<std::shared_ptr<const KeptAnswer>>(
        pageAnswer(latestPage(s.Cfg().PublicBase(), app, v), true));
  });
}

}  // namespace dovrane::server
