// The root command, its help groups, and the built-in help and completion
// commands. Every other command registers itself from its own file.
#include <fmt/format.h>

#include <functional>
#include <sstream>

#include "cli/command.h"
#include "util/strings.h"

namespace dovrane::cli {

namespace {

// Every command path with its child words and flags, for the completion
// scripts: "dovrane app" -> "list save --config --help ...".
std::vector<std::pair<std::string, std::string>> completionTable(const Command& root) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::function<void(const Command&, std::vector<const Flag*>)> walk =
      [&](const Command& c, std::vector<const Flag*> inherited) {
        std::vector<std::string> words;
        for (auto& child : c.Children())
          if (!child->hidden) words.push_back(child->Name());
        std::vector<const Flag*> flags = c.OwnFlags();
        for (const Flag* f : inherited) flags.push_back(f);
        for (const Flag* f : flags) words.push_back("--" + f->name);
        words.push_back("--help");
        rows.emplace_back(c.CommandPath(), Join(words, " "));
        std::vector<const Flag*> next = inherited;
        for (const Flag* f : c.OwnFlags())
          if (f->name == "config") next.push_back(f);
        for (auto& child : c.Children()) walk(*child, next);
      };
  walk(root, {});
  return rows;
}

std::string bashScript(const Command& root) {
  std::ostringstream s;
  s << "# bash completion for dovrane\n_dovrane_words() {\n  case \"$1\" in\n";
  for (auto& [path, words] : completionTable(root)) s << "    \"" << path << "\") echo \"" << words << "\" ;;\n";
  s << "  esac\n}\n"
       "_dovrane() {\n"
       "  local cur=${COMP_WORDS[COMP_CWORD]} path=dovrane i w\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    w=${COMP_WORDS[i]}\n"
       "    [[ $w == -* ]] && continue\n"
       "    if [[ \" $(_dovrane_words \"$path\") \" == *\" $w \"* ]]; then path=\"$path $w\"; fi\n"
       "  done\n"
       "  COMPREPLY=($(compgen -W \"$(_dovrane_words \"$path\")\" -- \"$cur\"))\n"
       "  [[ ${#COMPREPLY[@]} -eq 0 ]] && COMPREPLY=($(compgen -f -- \"$cur\"))\n"
       "}\n"
       "complete -F _dovrane dovrane\n";
  return s.str();
}

std::string zshScript(const Command& root) {
  std::ostringstream s;
  s << "#compdef dovrane\n_dovrane_words() {\n  case \"$1\" in\n";
  for (auto& [path, words] : completionTable(root)) s << "    \"" << path << "\") echo \"" << words << "\" ;;\n";
  s << "  esac\n}\n"
       "_dovrane() {\n"
       "  local path=dovrane w\n"
       "  for w in ${words[2,CURRENT-1]}; do\n"
       "    [[ $w == -* ]] && continue\n"
       "    if [[ \" $(_dovrane_words \"$path\") \" == *\" $w \"* ]]; then path=\"$path $w\"; fi\n"
       "  done\n"
       "  local -a choices\n"
       "  choices=(${=$(_dovrane_words \"$path\")})\n"
       "  _describe 'dovrane' choices || _files\n"
       "}\n"
       "compdef _dovrane dovrane\n";
  return s.str();
}

std::string fishScript(const Command& root) {
  std::ostringstream s;
  s << "# fish completion for dovrane\nfunction __dovrane_words\n  switch $argv[1]\n";
  for (auto& [path, words] : completionTable(root))
    s << "    case '" << path << "'\n      echo " << words << "\n";
  s << "  end\nend\n"
       "function __dovrane_complete\n"
       "  set -l path dovrane\n"
       "  for w in (commandline -opc)[2..-1]\n"
       "    string match -q -- '-*' $w; and continue\n"
       "    if contains -- $w (string split ' ' (__dovrane_words \"$path\"))\n"
       "      set path \"$path $w\"\n"
       "    end\n"
       "  end\n"
       "  string split ' ' (__dovrane_words \"$path\")\n"
       "end\n"
       "complete -c dovrane -f -a '(__dovrane_complete)'\n";
  return s.str();
}

}  // namespace

std::unique_ptr<Command> newRootCommand() {
  auto root = std::make_unique<Command>(
      "dovrane", "Release service \u2014 stores, signs off and serves installables");
  root->longHelp =
      "Release service \u2014 stores, signs off and serves installables.\n\n"
      "One binary for every place it runs; the commands are grouped by where:\n"
      "the server and its admin commands in the pod, key on your machine, ci in\n"
      "CI jobs. Running it with no command only prints this help.";
  root->PersistentStringFlag("config", 'c', "", "path to config.yaml");
  root->AddGroup("server", "Server (the pod's own command):");
  root->AddGroup("admin",
                 "Admin, inside the pod (kubectl -n dovrane exec deploy/dovrane -- dovrane \u2026):");
  root->AddGroup("local", "On your machine:");
  root->AddGroup("ci", "In CI jobs (ci/release.yml):");

  Command& help = root->Add("help [command]", "Help about any command");
  help.longHelp = "Help provides help for any command in the application.\n"
                  "Simply type dovrane help [path to command] for full details.";
  Command* r = root.get();
  help.run = [r](Command& cmd, const std::vector<std::string>& args) -> Status {
    Command* target = r;
    for (auto& a : args) {
      Command* next = target->Find(a);
      if (!next) {
        cmd.Out() << "Unknown help topic [`" << Join(args, " ") << "`]\n" << r->Help();
        return Ok();
      }
      target = next;
    }
    cmd.Out() << target->Help();
    return Ok();
  };

  Command& completion =
      root->Add("completion", "Generate the autocompletion script for the specified shell");
  completion.longHelp =
      "Generate the autocompletion script for dovrane for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.";
  struct Shell {
    const char* name;
    const char* how;
    std::string (*gen)(const Command&);
  };
  for (Shell sh : {Shell{"bash", "source <(dovrane completion bash)", bashScript},
                   Shell{"zsh", "source <(dovrane completion zsh)", zshScript},
                   Shell{"fish", "dovrane completion fish | source", fishScript}}) {
    Command& c = completion.Add(sh.name, fmt::format("Generate the autocompletion script for {}", sh.name));
    c.longHelp = fmt::format("Generate the autocompletion script for the {} shell.\n\n"
                             "To load completions in your current shell session:\n\n\t{}",
                             sh.name, sh.how);
    c.args = ArgRule::None();
    auto gen = sh.gen;
    c.run = [r, gen](Command& cmd, const std::vector<std::string>&) -> Status {
      cmd.Out() << gen(*r);
      return Ok();
    };
  }
  return root;
}

}  // namespace dovrane::cli
