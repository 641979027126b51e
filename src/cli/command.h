// The command tree: nested commands in help groups, flags that may come
// anywhere among the arguments, a persistent --config, argument-count rules,
// generated help and shell completion.
//
// Written here rather than on a parser library because the tree's wording is
// part of the product: the argument-rule messages, "unknown command" and flag
// errors, and the grouped help must read exactly as users and scripts expect,
// and no packaged parser produces them. Not thread-safe: the tree is built
// and run on the main thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace dovrane::cli {

// How many positional arguments a command takes.
struct ArgRule {
  enum class Kind { kAny, kNone, kExactly, kRange, kMin } kind = Kind::kAny;
  int lo = 0, hi = 0;
  static ArgRule Any() { return {}; }
  static ArgRule None() { return {Kind::kNone}; }
  static ArgRule Exactly(int n) { return {Kind::kExactly, n, n}; }
  static ArgRule Range(int lo, int hi) { return {Kind::kRange, lo, hi}; }
  static ArgRule Min(int n) { return {Kind::kMin, n}; }
};

struct Flag {
  enum class Type { kString, kBool, kInt, kDuration, kStringSlice, kStringArray };
  std::string name;
  char shorthand = 0;
  Type type = Type::kString;
  std::string help;
  std::string defText;  // the default as text (shown in help when not empty/false/0)
  bool required = false;
  bool changed = false;
  // Current value: text for kString, the parsed value for the others.
  std::string text;
  bool boolean = false;
  int64_t integer = 0;
  Duration duration{};
  std::vector<std::string> list;
};

class Command;
using RunFn = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  // use: the usage word followed by argument placeholders ("save <slug>").
  Command(std::string use, std::string shortHelp);

  // Adds a child and returns it.
  Command& Add(std::string use, std::string shortHelp);
  Command* Find(std::string_view name);

  // Flag definitions; each returns *this for chaining.
  Command& StringFlag(std::string name, char shorthand, std::string def, std::string help);
  Command& BoolFlag(std::string name, char shorthand, bool def, std::string help);
  Command& IntFlag(std::string name, char shorthand, int64_t def, std::string help);
  Command& DurationFlag(std::string name, char shorthand, Duration def, std::string help);
  // A repeatable list whose values are also split at commas.
  Command& StringSliceFlag(std::string name, char shorthand, std::string help);
  // A repeatable list whose values are taken whole.
  Command& StringArrayFlag(std::string name, char shorthand, std::string help);
  Command& Required(std::string name);
  // A flag of this command that every command below it accepts too.
  Command& PersistentStringFlag(std::string name, char shorthand, std::string def, std::string help);

  // Flag values (of this command or a persistent flag of an ancestor).
  const std::string& GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  Duration GetDuration(std::string_view name) const;
  const std::vector<std::string>& GetStrings(std::string_view name) const;
  // True when the flag was given on the command line, whatever its value.
  bool Changed(std::string_view name) const;

  // The --config value.
  const std::string& ConfigPath() const { return GetString("config"); }

  // Help groups of the root, listed in the order they are added.
  void AddGroup(std::string id, std::string title) { groups_.emplace_back(std::move(id), std::move(title)); }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  // Local and persistent flags of this command (not inherited ones).
  std::vector<const Flag*> OwnFlags() const;

  std::string Name() const;
  std::string CommandPath() const;
  std::string Help() const;

  // Streams of the running tree (standard output and error by default).
  std::ostream& Out() const;
  std::ostream& Err() const;

  std::string use;
  std::string shortHelp;
  std::string longHelp;
  std::string group;  // group id, for top-level commands
  ArgRule args;
  RunFn run;          // empty for a group command: it prints its help
  bool hidden = false;

 private:
  friend class Tree;
  friend int Run(Command&, const std::vector<std::string>&, std::ostream&, std::ostream&);
  friend std::unique_ptr<Command> NewRoot(const std::string&);
  friend const Flag& mustFlag(const Command&, std::string_view);
  Flag* findFlag(std::string_view name);
  const Flag* findFlag(std::string_view name) const;
  Flag* findShort(char c);
  Flag& addFlag(Flag f, bool persistent);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  std::vector<Flag> persistent_;
  std::vector<std::pair<std::string, std::string>> groups_;  // id, title (root only)
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::string version_;
};

int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
std::unique_ptr<Command> NewRoot(const std::string& version);
const Flag& mustFlag(const Command& c, std::string_view name);

// Command files register themselves: a static RegisterCommands object at
// namespace scope adds that file's commands to the root when the tree is built.
using Registrar = void (*)(Command& root);
struct RegisterCommands {
  explicit RegisterCommands(Registrar fn);
};

// Builds the whole tree (root, groups, every registered command).
std::unique_ptr<Command> NewRoot(const std::string& version);

// Runs one command line (argv without the program name) and returns the exit
// status; errors are printed as "error: <text>" on err.
int Run(Command& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The process entry: stores the version, runs the tree on the process's
// arguments with standard streams, and returns the exit status.
int Execute(const std::string& version, int argc, char** argv);

// The version the process runs as ("dev" until Execute stores it).
const std::string& ProcessVersion();

}  // namespace dovrane::cli
