// The API document carried in the binary against the operations the server
// registers: every registered operation is documented with the same route,
// parameters and body, and what is documented but not routed yet is named
// here, so that the list can only shrink.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "harness.h"
#include "server/api.h"
#include "util/strings.h"

namespace dovrane::server::api {
namespace {

// Operations whose routes come with later work; empty once all are routed.
const std::set<std::string> kNotRoutedYet = {};

struct Documented {
  std::string method, pattern;
  std::vector<std::string> pathParams;
  std::map<std::string, std::pair<std::string, bool>> query;  // name -> type, required
  std::string bodyType;                                         // "" when none
  bool bodyRequired = false;
  std::set<std::string> fields;
};

YAML::Node resolve(const YAML::Node& root, YAML::Node n) {
  if (!n["$ref"]) return n;
  YAML::Node at = root;
  // Node assignment writes through to the node; reset rebinds.
  for (const auto& part : Split(n["$ref"].as<std::string>().substr(2), "/")) at.reset(at[part]);
  return at;
}

std::map<std::string, Documented> documented() {
  YAML::Node root = YAML::Load(std::string(Document()));
  std::string base = root["servers"][0]["url"].as<std::string>();
  std::map<std::string, Documented> out;
  for (const auto& path : root["paths"]) {
    // A path item may name a server of its own (the probes at the root).
    YAML::Node own = path.second["servers"];
    std::string pattern = (own ? own[0]["url"].as<std::string>() : base) + path.first.as<std::string>();
    for (const auto& method : path.second) {
      if (method.first.as<std::string>() == "servers") continue;
      Documented d;
      d.method = ToUpper(method.first.as<std::string>());
      std::string p;
      for (const auto& seg : Split(pattern, "/")) {
        if (!p.empty() || !seg.empty()) p += "/";
        if (seg.size() > 2 && seg.front() == '{') {
          d.pathParams.push_back(seg.substr(1, seg.size() - 2));
          p += ":" + d.pathParams.back();
        } else {
          p += seg;
        }
      }
      d.pattern = p;
      std::vector<std::string> declaredPath;
      for (const auto& entry : method.second["parameters"]) {
        YAML::Node param = resolve(root, entry);
        std::string name = param["name"].as<std::string>();
        if (param["in"].as<std::string>() == "path") {
          EXPECT_TRUE(param["required"].as<bool>()) << name;
          declaredPath.push_back(name);
          continue;
        }
        d.query[name] = {param["schema"]["type"].as<std::string>(), param["required"].as<bool>(false)};
      }
      EXPECT_EQ(declaredPath, d.pathParams) << pattern;
      if (auto body = method.second["requestBody"]) {
        d.bodyRequired = body["required"].as<bool>(false);
        for (const auto& content : body["content"]) {
          d.bodyType = content.first.as<std::string>();
          for (const auto& prop : content.second["schema"]["properties"])
            d.fields.insert(prop.first.as<std::string>());
        }
      }
      out[method.second["operationId"].as<std::string>()] = d;
    }
  }
  return out;
}

std::string typeName(ParamType t) {
  switch (t) {
    case ParamType::kText: return "string";
    case ParamType::kBoolean: return "boolean";
    case ParamType::kInteger: return "integer";
  }
  return "?";
}

TEST(APIDocument, AgreesWithTheRegisteredRoutes) {
  YAML::Node root = YAML::Load(std::string(Document()));
  EXPECT_EQ(root["openapi"].as<std::string>(), "3.0.3");
  EXPECT_EQ(root["info"]["title"].as<std::string>(), "Release service API");
  EXPECT_EQ(root["info"]["version"].as<std::string>(), "0.1.0");

  testing::Harness h;
  Server& s = h.Build();
  auto docs = documented();
  std::set<std::string> routed;
  for (const Operation& op : s.Operations()) {
    std::string id(op.id);
    SCOPED_TRACE(id);
    routed.insert(id);
    ASSERT_TRUE(docs.count(id)) << "registered but not documented";
    const Documented& d = docs[id];
    EXPECT_EQ(d.method, op.method);
    EXPECT_EQ(d.pattern, op.pattern);
    std::map<std::string, std::pair<std::string, bool>> query;
    for (const QueryParam& q : op.query) query[std::string(q.name)] = {typeName(q.type), q.required};
    EXPECT_EQ(d.query, query);
    switch (op.body) {
      case BodyKind::kNone:
        EXPECT_EQ(d.bodyType, "");
        break;
      case BodyKind::kMultipart:
        EXPECT_EQ(d.bodyType, "multipart/form-data");
        EXPECT_TRUE(d.bodyRequired);
        break;
      case BodyKind::kJSON:
      case BodyKind::kOptionalJSON: {
        EXPECT_EQ(d.bodyType, "application/json");
        EXPECT_EQ(d.bodyRequired, op.body == BodyKind::kJSON);
        std::set<std::string> fields(op.fields.begin(), op.fields.end());
        fields.insert(op.intFields.begin(), op.intFields.end());
        EXPECT_EQ(d.fields, fields);
        break;
      }
    }
    // The route answers with a handler of its own, not a 404 or 405.
    std::string concrete(op.pattern);
    for (size_t at; (at = concrete.find(':')) != std::string::npos;) concrete.replace(at, 1, "x");
    EXPECT_NE(s.Routes().Find(op.method, concrete).handler, nullptr);
  }
  // The probes are routes of the server, outside the API's operations.
  for (const auto& [id, d] : docs) {
    if (routed.count(id) || d.pattern.starts_with("/api/")) continue;
    // The transparency log's routes exist only with a log key; the
    // end-to-end test reads them from a server that has one.
    if (d.pattern.starts_with("/log/")) {
      routed.insert(id);
      continue;
    }
    EXPECT_NE(s.Routes().Find(d.method, d.pattern).handler, nullptr) << id << " " << d.pattern;
    EXPECT_EQ(d.bodyType, "") << id;
    routed.insert(id);
  }
  std::set<std::string> notRouted;
  for (const auto& [id, d] : docs)
    if (!routed.count(id)) notRouted.insert(id);
  EXPECT_EQ(notRouted, kNotRoutedYet);
}

// Who may call each operation and how it can be refused: the server reads
// credentials on every route and refuses any write without a caller, so a
// read is open to anonymous callers and a token alike, and a write names a
// scheme it needs. Each operation lists the refusals its route can give,
// every answer resolves, and the schemes are the two the server reads.
TEST(APIDocument, SecurityAndRefusals) {
  YAML::Node root = YAML::Load(std::string(Document()));
  YAML::Node schemes = root["components"]["securitySchemes"];
  ASSERT_TRUE(schemes.IsMap());
  EXPECT_EQ(schemes["bearer"]["type"].as<std::string>(), "http");
  EXPECT_EQ(schemes["bearer"]["scheme"].as<std::string>(), "bearer");
  EXPECT_EQ(schemes["basic"]["type"].as<std::string>(), "http");
  EXPECT_EQ(schemes["basic"]["scheme"].as<std::string>(), "basic");

  testing::Harness h;
  Server& s = h.Build();
  std::map<std::string, const Operation*> ops;
  for (const Operation& op : s.Operations()) ops[std::string(op.id)] = &op;
  int seen = 0;
  for (const auto& path : root["paths"]) {
    // The probes at the root are no API operations (see above).
    if (path.second["servers"]) continue;
    for (const auto& method : path.second) {
      std::string id = method.second["operationId"].as<std::string>();
      SCOPED_TRACE(id);
      ASSERT_TRUE(ops.count(id));
      const Operation& op = *ops[id];
      ++seen;
      const bool write = op.method != "GET";
      std::set<std::string> schemesNamed;
      bool anonymous = false;
      for (const auto& requirement : method.second["security"]) {
        if (requirement.size() == 0) anonymous = true;
        for (const auto& named : requirement) {
          std::string scheme = named.first.as<std::string>();
          EXPECT_TRUE(schemes[scheme]) << scheme;
          schemesNamed.insert(scheme);
        }
      }
      EXPECT_EQ(anonymous, !write);
      EXPECT_EQ(schemesNamed, (std::set<std::string>{"basic", "bearer"}));

      std::set<std::string> codes;
      for (const auto& r : method.second["responses"]) {
        std::string code = r.first.as<std::string>();
        codes.insert(code);
        YAML::Node answer = resolve(root, r.second);
        EXPECT_TRUE(answer["description"]) << code;
        if (code.starts_with("4"))
          EXPECT_EQ(answer["content"]["application/json"]["schema"]["$ref"].as<std::string>(),
                    "#/components/schemas/Error")
              << code;
      }
      // A bad Authorization header is refused on every route.
      EXPECT_TRUE(codes.count("401"));
      EXPECT_TRUE(resolve(root, method.second["responses"]["401"])["headers"]["WWW-Authenticate"]);
      if (!op.query.empty() || std::string_view(op.pattern).find(':') != std::string_view::npos) {
        EXPECT_TRUE(codes.count("400"));
        EXPECT_TRUE(codes.count("404"));
      }
      if (write) {
        EXPECT_TRUE(codes.count("403"));
        EXPECT_TRUE(codes.count("413"));
      }
      if (op.body == BodyKind::kJSON || op.body == BodyKind::kOptionalJSON) EXPECT_TRUE(codes.count("415"));
    }
  }
  EXPECT_EQ(seen, static_cast<int>(ops.size()));
}

}  // namespace
}  // namespace dovrane::server::api
