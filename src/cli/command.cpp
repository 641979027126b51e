/*
 * Runs a tree of commands in which each command owns its children and its flags; persistent flags
 * are also visible to all descendants. RegisterCommands objects collect registrars, and NewRoot
 * applies them to the root. Run stores the output streams on the root and calls Tree::run.
 * Tree::run walks the arguments to find the deepest named subcommand while keeping flags and their
 * values, then parseFlags sets the values and collects the positional arguments. Help, version,
 * unknown commands, argument counts and required flags are handled in that order before the
 * command's run callback, and errors come back as Status, which Run prints before returning 1.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "util/quote.h"
#include "util/strings.h"

namespace dovrane::cli {

namespace {

// Reads "dev" until Execute stores the real version.
std::string& processVersion() {
  static std::string v = "dev";
  return v;
}

// Being a function-local static, the list exists before any RegisterCommands object in another
// file pushes to it during static initialization.
std::vector<Registrar>& registrars() {
  static std::vector<Registrar> r;
  return r;
}

// Bool flags have an empty type name, so help prints no type after them.
const char* typeName(Flag::Type t) {
  switch (t) {
    case Flag::Type::kString: return "string";
    case Flag::Type::kBool: return "";
    case Flag::Type::kInt: return "int";
    case Flag::Type::kDuration: return "duration";
    case Flag::Type::kStringSlice: return "strings";
    case Flag::Type::kStringArray: return "stringArray";
  }
  return "";
}

// Sets a flag from its text; the error is the value parser's own.
Status setFlag(Flag& f, std::string_view value) {
  // String and Bool flags take the last value given; list flags gather every value given.
  switch (f.type) {
    case Flag::Type::kString:
      f.text = value;
      break;
    case Flag::Type::kBool: {
      DOVRANE_ASSIGN(bool b, ParseBool(value));
      f.boolean = b;
      break;
    }
    case Flag::Type::kInt: {
      DOVRANE_ASSIGN(int64_t i, ParseInt64(value));
      f.integer = i;
      break;
    }
    case Flag::Type::kDuration: {
      DOVRANE_ASSIGN(Duration d, ParseDuration(value));
      f.duration = d;
      break;
    }
    case Flag::Type::kStringSlice:
      // The first value replaces the default list and later ones append; for example, --tags a,b
      // --tags c gives [a, b, c]. An empty value adds nothing but still marks the flag changed.
      if (!f.changed) f.list.clear();
      if (!value.empty())
        for (auto& part : Split(value, ",")) f.list.push_back(part);
      break;
    case Flag::Type::kStringArray:
      if (!f.changed) f.list.clear();
      // Commas are not split here, so --x a,b gives the single item "a,b".
      f.list.emplace_back(value);
      break;
  }
  f.changed = true;
  return Ok();
}

std::string flagDisplay(const Flag& f) {
  return f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : fmt::format("--{}", f.name);
}

// Levenshtein distance kept in two rolling rows; for example, "pubish" against "publish" gives 1.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

struct Streams {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

}  // namespace

RegisterCommands::RegisterCommands(Registrar fn) { registrars().push_back(fn); }

const std::string& ProcessVersion() { return processVersion(); }

Command::Command(std::string u, std::string s) : use(std::move(u)), shortHelp(std::move(s)) {}

Command& Command::Add(std::string u, std::string s) {
  auto c = std::make_unique<Command>(std::move(u), std::move(s));
  // The parent link is what CommandPath, findFlag, findShort, Out and Err walk up through.
  c->parent_ = this;
  children_.push_back(std::move(c));
  // The child lives behind a unique_ptr, so the returned reference stays valid as more children
  // are added.
  return *children_.back();
}

Command* Command::Find(std::string_view name) {
  for (auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

// The name is the first word of use; for example, "publish <app>" gives "publish".
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

// The returned reference points into a vector, so it is only good until the next flag is added to
// the same list.
Flag& Command::addFlag(Flag f, bool persistent) {
  auto& list = persistent ? persistent_ : flags_;
  list.push_back(std::move(f));
  return list.back();
}

Command& Command::StringFlag(std::string name, char sh, std::string def, std::string help) {
  addFlag({.name = name, .shorthand = sh, .type = Flag::Type::kString, .help = help,
           .defText = def, .text = def}, false);
  return *this;
}

Command& Command::PersistentStringFlag(std::string name, char sh, std::string def,
                                       std::string help) {
  addFlag({.name = name, .shorthand = sh, .type = Flag::Type::kString, .help = help,
           .defText = def, .text = def}, true);
  return *this;
}

Command& Command::BoolFlag(std::string name, char sh, bool def, std::string help) {
  // A false default leaves defText empty, so help shows no default; zero ints and zero durations
  // do the same.
  addFlag({.name = name, .shorthand = sh, .type = Flag::Type::kBool, .help = help,
           .defText = def ? "true" : "", .boolean = def}, false);
  return *this;
}

Command& Command::IntFlag(std::string name, char sh, int64_t def, std::string help) {
  addFlag({.name = name, .shorthand = sh, .type = Flag::Type::kInt, .help = help,
           .defText = def ? std::to_string(def) : "", .integer = def}, false);
  return *this;
}

Command& Command::DurationFlag(std::string name, char sh, Duration def, std::string help) {
  addFlag({.name = name, .shorthand = sh, .type = Flag::Type::kDuration, .help = help,
           .defText = def.count() ? FormatDuration(def) : "", .duration = def}, false);
  return *this;
}

Command& Command::StringSliceFlag(std::string name, char sh, std::string help) {
  addFlag({.name = name, .shorthand = sh, .type = Flag::Type::kStringSlice, .help = help}, false);
  return *this;
}

Command& Command::StringArrayFlag(std::string name, char sh, std::string help) {
  addFlag({.name = name, .shorthand = sh, .type = Flag::Type::kStringArray, .help = help}, false);
  return *this;
}

std::vector<const Flag*> Command::OwnFlags() const {
  std::vector<const Flag*> out;
  for (auto& f : flags_) out.push_back(&f);
  for (auto& f : persistent_) out.push_back(&f);
  return out;
}

Command& Command::Required(std::string name) {
  // A name that is not found leaves every flag unchanged.
  if (Flag* f = findFlag(name)) f->required = true;
  return *this;
}

Flag* Command::findFlag(std::string_view name) {
  // Looks in this command's own flags, then its persistent flags, then each ancestor's persistent
  // flags only. The nearest match wins, and an ancestor's non-persistent flags are never found.
  for (Command* c = this; c; c = c->parent_) {
    auto& list = c == this ? flags_ : c->persistent_;
    for (auto& f : list)
      if (f.name == name) return &f;
    if (c == this)
      for (auto& f : persistent_)
        if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* Command::findFlag(std::string_view name) const {
  return const_cast<Command*>(this)->findFlag(name);
}

Flag* Command::findShort(char ch) {
  for (Command* c = this; c; c = c->parent_) {
    for (auto* list : {&c->flags_, &c->persistent_}) {
      // Skips an ancestor's non-persistent flags, mirroring findFlag.
      if (c != this && list == &c->flags_) continue;
      for (auto& f : *list)
        if (f.shorthand == ch) return &f;
    }
  }
  return nullptr;
}

// Used by the getters; asking for an undefined flag is treated as a programming error and aborts
// the process.
const Flag& mustFlag(const Command& c, std::string_view name) {
  const Flag* f = c.findFlag(name);
  if (!f) {
    std::cerr << "internal error: flag --" << name << " is not defined for " << c.CommandPath()
              << "\n";
    std::abort();
  }
  return *f;
}

const std::string& Command::GetString(std::string_view n) const { return mustFlag(*this, n).text; }
bool Command::GetBool(std::string_view n) const { return mustFlag(*this, n).boolean; }
int64_t Command::GetInt(std::string_view n) const { return mustFlag(*this, n).integer; }
Duration Command::GetDuration(std::string_view n) const { return mustFlag(*this, n).duration; }
const std::vector<std::string>& Command::GetStrings(std::string_view n) const {
  return mustFlag(*this, n).list;
}
bool Command::Changed(std::string_view n) const { return mustFlag(*this, n).changed; }

// The streams are stored only on the root, so every command writes to whatever Run pointed them
// at.
std::ostream& Command::Out() const {
  const Command* r = this;
  while (r->parent_) r = r->parent_;
  return r->out_ ? *r->out_ : std::cout;
}

std::ostream& Command::Err() const {
  const Command* r = this;
  while (r->parent_) r = r->parent_;
  return r->err_ ? *r->err_ : std::cerr;
}

namespace {

// Works in two passes: the left columns are built first so that every help text can start three
// spaces past the longest one.
void flagUsages(std::ostream& os, const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t max = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                     : fmt::format("      --{}", f->name);
    if (*typeName(f->type)) left += std::string(" ") + typeName(f->type);
    std::string right = f->help;
    if (!f->defText.empty()) {
      // Only string defaults are quoted.
      right += f->type == Flag::Type::kString ? fmt::format(" (default {})", Quote(f->defText))
                                              : fmt::format(" (default {})", f->defText);
    }
    max = std::max(max, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  for (auto& [l, r] : lines) os << l << std::string(max - l.size(), ' ') << "   " << r << "\n";
}

}  // namespace

std::string Command::Help() const {
  std::ostringstream os;
  std::string text = longHelp.empty() ? shortHelp : longHelp;
  if (!text.empty()) os << text << "\n\n";
  std::vector<const Command*> visible;
  for (auto& c : children_)
    if (!c->hidden) visible.push_back(c.get());
  std::sort(visible.begin(), visible.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  // Flags of this command (with -h and, on the root, --version) and the
  // persistent flags it inherits.
  std::vector<const Flag*> local, inherited;
  for (auto& f : flags_) local.push_back(&f);
  for (auto& f : persistent_) local.push_back(&f);
  // help and version are built here only for display; parseFlags recognises them by name, not
  // through the flag lists.
  Flag help{.name = "help", .shorthand = 'h', .type = Flag::Type::kBool,
            .help = "help for " + Name()};
  Flag version{.name = "version", .shorthand = 'v', .type = Flag::Type::kBool,
               .help = "version for " + Name()};
  local.push_back(&help);
  if (!parent_) local.push_back(&version);
  std::sort(local.begin(), local.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistent_) inherited.push_back(&f);

  os << "Usage:";
  // A usage line is shown only for a command that can run, and " [flags]" is added unless use
  // already mentions it.
  if (run) {
    std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    os << "\n  " << line;
  }
  if (!visible.empty()) os << "\n  " << CommandPath() << " [command]";

  if (!visible.empty()) {
    // The name column is at least 11 characters wide.
    size_t pad = 11;
    for (auto* c : visible) pad = std::max(pad, c->Name().size());
    auto list = [&](const std::string& groupId) {
      for (auto* c : visible)
        if (c->group == groupId) os << "\n  " << fmt::format("{:<{}}", c->Name(), pad) << " " << c->shortHelp;
    };
    if (groups_.empty()) {
      os << "\n\nAvailable Commands:";
      for (auto* c : visible) os << "\n  " << fmt::format("{:<{}}", c->Name(), pad) << " " << c->shortHelp;
    } else {
      // A group without commands yet has no heading either.
      for (auto& [id, title] : groups_) {
        const std::string& gid = id;
        if (std::none_of(visible.begin(), visible.end(),
                         [&gid](const Command* c) { return c->group == gid; }))
          continue;
        os << "\n\n" << title;
        list(id);
      }
      bool ungrouped = std::any_of(visible.begin(), visible.end(),
                                   [](const Command* c) { return c->group.empty(); });
      // The "Additional Commands" heading is used only alongside groups, and only when some
      // visible command has no group.
      if (ungrouped) {
        os << "\n\nAdditional Commands:";
        list("");
      }
    }
  }
  os << "\n\nFlags:\n";
  flagUsages(os, local);
  if (!inherited.empty()) {
    os << "\nGlobal Flags:\n";
    flagUsages(os, inherited);
  }
  if (!visible.empty())
    os << "\nUse \"" << CommandPath() << " [command] --help\" for more information about a command.\n";
  return os.str();
}

// ---------------------------------------------------------------------------
// Running a command line.

class Tree {
 public:
  static Status run(Command& root, const std::vector<std::string>& argv);

 private:
  static Status parseFlags(Command& cmd, const std::vector<std::string>& tokens,
                           std::vector<std::string>& positional, bool& wantHelp, bool& wantVersion);
  static Status checkArgs(const Command& cmd, const std::vector<std::string>& args);
};

// Sets flag values on cmd and its ancestors' persistent flags, and returns the other tokens in
// positional order.
Status Tree::parseFlags(Command& cmd, const std::vector<std::string>& tokens,
                        std::vector<std::string>& positional, bool& wantHelp, bool& wantVersion) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    // Every token after "--" is positional, even if it looks like a flag.
    if (t == "--") {
      positional.insert(positional.end(), tokens.begin() + static_cast<long>(i) + 1, tokens.end());
      return Ok();
    }
    if (t.size() > 2 && t[0] == '-' && t[1] == '-') {
      std::string name = t.substr(2);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      // help and, on the root, version are checked before lookup, so a defined flag of either name
      // is never reached through its long form.
      if (name == "help") {
        wantHelp = true;
        continue;
      }
      if (name == "version" && !cmd.parent_) {
        wantVersion = true;
        continue;
      }
      Flag* f = cmd.findFlag(name);
      if (!f) return Failf("unknown flag: --{}", name);
      // Without "=", a bool flag becomes "true", and any other flag takes the next token even when
      // it starts with "-"; for example, --name -x sets name to "-x".
      if (!value) {
        if (f->type == Flag::Type::kBool) {
          value = "true";
        } else if (i + 1 < tokens.size()) {
          value = tokens[++i];
        } else {
          return Failf("flag needs an argument: --{}", name);
        }
      }
      Status s = setFlag(*f, *value);
      if (!s)
        return Failf("invalid argument {} for {} flag: {}", Quote(*value),
                     Quote(flagDisplay(*f)), s.error().message());
      continue;
    }
    // For example, with -n taking a value, "-n=5" and "-n5" both set n to "5", and "-n 5" takes
    // the next token.
    if (t.size() > 1 && t[0] == '-') {
      // One or more shorthands: -abc, -n value, -nvalue, -n=value.
      for (size_t k = 1; k < t.size(); ++k) {
        char ch = t[k];
        // -h always asks for help, in any command.
        if (ch == 'h') {
          wantHelp = true;
          continue;
        }
        // -v means version only on the root, and only when no flag there claims v.
        if (ch == 'v' && !cmd.parent_ && !cmd.findShort('v')) {
          wantVersion = true;
          continue;
        }
        Flag* f = cmd.findShort(ch);
        if (!f) return Failf("unknown shorthand flag: '{}' in {}", ch, t);
        std::string value;
        if (k + 1 < t.size() && t[k + 1] == '=') {
          value = t.substr(k + 2);
          k = t.size();
        } else if (f->type == Flag::Type::kBool) {
          value = "true";
        } else if (k + 1 < t.size()) {
          value = t.substr(k + 1);
          k = t.size();
        } else if (i + 1 < tokens.size()) {
          value = tokens[++i];
        } else {
          return Failf("flag needs an argument: '{}' in -{}", ch, ch);
        }
        Status s = setFlag(*f, value);
        if (!s)
          return Failf("invalid argument {} for {} flag: {}", Quote(value),
                       Quote(flagDisplay(*f)), s.error().message());
      }
      continue;
    }
    // A lone "-" is kept as a positional argument.
    positional.push_back(t);
  }
  return Ok();
}

Status Tree::checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  int n = static_cast<int>(args.size());
  const ArgRule& r = cmd.args;
  switch (r.kind) {
    case ArgRule::Kind::kAny:
      return Ok();
    case ArgRule::Kind::kNone:
      // An extra word on a command that takes none is reported as an unknown command.
      if (n > 0) return Failf("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath()));
      return Ok();
    case ArgRule::Kind::kExactly:
      if (n != r.lo) return Failf("accepts {} arg(s), received {}", r.lo, n);
      return Ok();
    case ArgRule::Kind::kRange:
      if (n < r.lo || n > r.hi)
        return Failf("accepts between {} and {} arg(s), received {}", r.lo, r.hi, n);
      return Ok();
    case ArgRule::Kind::kMin:
      if (n < r.lo) return Failf("requires at least {} arg(s), only received {}", r.lo, n);
      return Ok();
  }
  return Ok();
}

// Flags and their values are kept in rest with their order preserved, so parseFlags later sees
// them as the user wrote them.
Status Tree::run(Command& root, const std::vector<std::string>& argv) {
  // Find the command: walk the words that name children, skipping flags and
  // the values of flags that take one.
  Command* cmd = &root;
  std::vector<std::string> rest;
  bool descending = true;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    if (t == "--") {
      // "--" itself is kept in rest so that parseFlags still treats what follows as positional.
      rest.insert(rest.end(), argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    if (t.size() > 1 && t[0] == '-') {
      rest.push_back(t);
      bool takesValue = false;
      // A flag that takes a value swallows the next word, so that word is not mistaken for a
      // subcommand. Lookup uses the command reached so far; for example, in "root --config ci
      // publish" with config a string flag, "ci" becomes its value.
      if (t[1] == '-' && t.find('=') == std::string::npos) {
        Flag* f = cmd->findFlag(t.substr(2));
        takesValue = f && f->type != Flag::Type::kBool;
      } else if (t[1] != '-' && t.size() == 2) {
        Flag* f = cmd->findShort(t[1]);
        takesValue = f && f->type != Flag::Type::kBool;
      }
      if (takesValue && i + 1 < argv.size()) rest.push_back(argv[++i]);
      continue;
    }
    if (descending) {
      if (Command* child = cmd->Find(t)) {
        cmd = child;
        continue;
      }
      // After the first word that names no child, later words stay positional even if they match a
      // command name.
      descending = false;
    }
    rest.push_back(t);
  }

  std::vector<std::string> positional;
  bool wantHelp = false, wantVersion = false;
  DOVRANE_TRY(parseFlags(*cmd, rest, positional, wantHelp, wantVersion));
  if (wantHelp) {
    cmd->Out() << cmd->Help();
    return Ok();
  }
  if (wantVersion && cmd == &root) {
    cmd->Out() << root.Name() << " version " << root.version_ << "\n";
    return Ok();
  }
  // Suggestions are visible children within edit distance 2 or starting with the word; for
  // example, "pub" suggests "publish".
  if (cmd == &root && !positional.empty()) {
    std::string msg = fmt::format("unknown command {} for {}", Quote(positional[0]), Quote(root.Name()));
    std::vector<std::string> near;
    for (auto& c : root.children_) {
      if (c->hidden) continue;
      std::string n = c->Name();
      if (editDistance(n, positional[0]) <= 2 || n.rfind(positional[0], 0) == 0) near.push_back(n);
    }
    if (!near.empty()) {
      msg += "\n\nDid you mean this?";
      for (auto& n : near) msg += "\n\t" + n;
      msg += "\n";
    }
    return Fail(Error(msg));
  }
  // A command without run, such as a pure group, prints its help and succeeds.
  if (!cmd->run) {
    cmd->Out() << cmd->Help();
    return Ok();
  }
  DOVRANE_TRY(checkArgs(*cmd, positional));
  std::vector<std::string> missing;
  // Only the command's own non-persistent flags are checked for being required.
  for (auto& f : cmd->flags_)
    if (f.required && !f.changed) missing.push_back(Quote(f.name));
  if (!missing.empty()) return Failf("required flag(s) {} not set", Join(missing, ", "));
  return cmd->run(*cmd, positional);
}

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  root.out_ = &out;
  root.err_ = &err;
  Status s = Tree::run(root, args);
  // out is flushed before the error is written so that normal output comes first.
  out.flush();
  if (!s) {
    err << "error: " << s.error().message() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

// Defined in root.cpp: the root command, its groups, help and completion.
std::unique_ptr<Command> newRootCommand();

std::unique_ptr<Command> NewRoot(const std::string& version) {
  auto root = newRootCommand();
  root->version_ = version;
  // Registrars run in registration order, after the version is set on the root.
  for (Registrar r : registrars()) r(*root);
  return root;
}

int Execute(const std::string& version, int argc, char** argv) {
  // Set before NewRoot so that registrars already see the real version; argv[0] is dropped below.
  processVersion() = version;
  auto root = NewRoot(version);
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(*root, args, std::cout, std::cerr);
}

}  // namespace dovrane::cli
