// drcat_make_man SECTIONS OUTPUT: writes drcat's manual page (roff) to
// OUTPUT.  NAME, SYNOPSIS, each command's summary, arguments and options,
// and the list of commands that show progress come from the same
// subcommands --help prints (AddCommands), so the page cannot leave out or
// misname what the tool has.  The prose that help has no room for comes
// from SECTIONS: "[DESCRIPTION]", "[COMMAND name]" (more on one command)
// and any other "[TITLE]" (a section of its own, after PROGRESS), each
// followed by roff lines; roff comments may come before the first.  Exit 1,
// with the reason, for a SECTIONS file that cannot be read or names a
// command the tool does not have.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "io.h"

namespace {

struct Sections {
  std::string description;
  std::map<std::string, std::string> commands;
  std::vector<std::pair<std::string, std::string>> others;  // in file order
};

bool ReadSections(const std::string& path, Sections* sections, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      const std::string title = line.substr(1, line.size() - 2);
      if (title == "DESCRIPTION") {
        current = &sections->description;
      } else if (title.rfind("COMMAND ", 0) == 0) {
        current = &sections->commands[title.substr(8)];
      } else {
        sections->others.emplace_back(title, "");
        current = &sections->others.back().second;
      }
    } else if (current != nullptr) {
      *current += line + '\n';
    } else if (!line.empty() && line.rfind(".\\\"", 0) != 0) {
      *error = path + ": text before the first [SECTION]";
      return false;
    }
  }
  // A blank line is vertical space in roff: none at a section's end.
  auto trim = [](std::string& text) {
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0) text.pop_back();
  };
  trim(sections->description);
  for (auto& [name, text] : sections->commands) trim(text);
  for (auto& [title, text] : sections->others) trim(text);
  return true;
}

// Text for roff: a backslash and a minus sign escaped, and a line that
// would start with a control character kept as text.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::vector<const CLI::App*> Subcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App*) { return true; });
}

// Help itself and hidden options (no group) have no place on the page.
bool IsHelp(const CLI::App& cmd, const CLI::Option* opt) {
  return opt == cmd.get_help_ptr() || opt->get_group().empty();
}

// "--long" when the option has one, else "-s"; a positional's own name.
std::string OptionName(const CLI::Option* opt) { return opt->get_name(); }

// "\fB\-\-table\fR \fITEXT\fR", or just the flag's name.
std::string OptionUsage(const CLI::Option* opt) {
  std::string usage = "\\fB" + Roff(OptionName(opt)) + "\\fR";
  if (opt->get_expected_min() > 0) usage += " \\fI" + Roff(opt->get_type_name()) + "\\fR";
  return usage;
}

// The arguments of one command in one line: positionals, then options;
// options that exclude one another as one "[a | b]".
std::string Usage(const CLI::App& cmd) {
  std::string line;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (!opt->get_positional() || opt->nonpositional() || IsHelp(cmd, opt)) continue;
    const std::string name = "\\fI" + Roff(OptionName(opt)) + "\\fR";
    line += ' ' + (opt->get_required() ? name : "[" + name + "]");
  }
  std::set<const CLI::Option*> done;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (!opt->nonpositional() || IsHelp(cmd, opt) || done.count(opt) != 0) continue;
    std::vector<const CLI::Option*> group{opt};
    for (const CLI::Option* other : cmd.get_options()) {
      if (other != opt && opt->get_excludes().count(const_cast<CLI::Option*>(other)) != 0)
        group.push_back(other);
    }
    std::string alternatives;
    for (const CLI::Option* member : group) {
      done.insert(member);
      alternatives += (alternatives.empty() ? "" : " | ") + OptionUsage(member);
    }
    line += " [" + alternatives + "]";
  }
  return line.empty() ? line : line.substr(1);
}

void WriteArguments(const CLI::App& cmd, std::ostream& out) {
  bool any = false;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (IsHelp(cmd, opt)) continue;
    if (!any) out << ".RS\n";
    any = true;
    if (opt->nonpositional()) {
      out << ".TP\n" << OptionUsage(opt) << '\n';
    } else {
      out << ".TP\n.I " << Roff(OptionName(opt)) << '\n';
    }
    out << Roff(opt->get_description()) << '\n';
  }
  if (any) out << ".RE\n";
}

bool HasQuiet(const CLI::App& cmd) {
  const auto options = cmd.get_options();
  return std::any_of(options.begin(), options.end(), [](const CLI::Option* opt) {
    return opt->nonpositional() && OptionName(opt) == "--quiet";
  });
}

std::string Sentence(const std::string& text) {
  if (text.empty() || text.back() == '.' || text.back() == '?') return Roff(text);
  return Roff(text) + '.';
}

void WritePage(const CLI::App& app, const Sections& sections, std::ostream& out) {
  out << ".TH DRCAT 1 \"\" \"drcat " << DRCAT_VERSION << "\" \"User Commands\"\n"
      << ".SH NAME\ndrcat \\- " << Roff(drcat::kToolSummary) << '\n';

  out << ".SH SYNOPSIS\n";
  for (const CLI::App* cmd : Subcommands(app)) {
    const auto queries = Subcommands(*cmd);
    if (queries.empty()) {
      out << ".B drcat " << Roff(cmd->get_name()) << '\n' << Usage(*cmd) << "\n.br\n";
    }
    for (const CLI::App* query : queries) {
      const std::string args = Usage(*query);
      out << ".B drcat " << Roff(cmd->get_name()) << '\n'
          << Usage(*cmd) << " \\fB" << Roff(query->get_name()) << "\\fR"
          << (args.empty() ? "" : " " + args) << "\n.br\n";
    }
  }

  out << ".SH DESCRIPTION\n" << sections.description;

  out << ".SH COMMANDS\n";
  for (const CLI::App* cmd : Subcommands(app)) {
    out << ".TP\n.B " << Roff(cmd->get_name()) << '\n' << Sentence(cmd->get_description()) << '\n';
    const auto more = sections.commands.find(cmd->get_name());
    if (more != sections.commands.end()) out << more->second;
    WriteArguments(*cmd, out);
    for (const CLI::App* query : Subcommands(*cmd)) {
      out << ".RS\n.TP\n.B " << Roff(query->get_name()) << '\n'
          << Sentence(query->get_description()) << '\n';
      WriteArguments(*query, out);
      out << ".RE\n";
    }
  }

  std::vector<std::string> progress;
  for (const CLI::App* cmd : Subcommands(app)) {
    if (HasQuiet(*cmd)) progress.push_back(cmd->get_name());
  }
  if (!progress.empty()) {
    out << ".SH PROGRESS\n";
    for (size_t i = 0; i < progress.size(); ++i) {
      if (i + 2 < progress.size()) {
        out << ".BR " << Roff(progress[i]) << " ,\n";
      } else {
        out << ".B " << Roff(progress[i]) << '\n' << (i + 2 == progress.size() ? "and\n" : "");
      }
    }
    out << "show a progress line (percentage, rate, time left) on standard error when it\n"
           "is a terminal, and nothing extra otherwise;\n"
           ".B \\-\\-quiet\n"
           "turns it off.\n";
  }

  for (const auto& [title, text] : sections.others) out << ".SH " << title << '\n' << text;
}

int MakePage(const char* sections_path, const char* output_path) {
  Sections sections;
  std::string error;
  if (!ReadSections(sections_path, &sections, &error)) {
    std::cerr << "drcat_make_man: " << error << '\n';
    return 1;
  }
  std::ostringstream unused;
  const drcat::Io io{unused, unused};
  int exit_code = 0;
  CLI::App app(std::string("drcat: ") + drcat::kToolSummary, "drcat");
  drcat::AddCommands(app, io, &exit_code);
  std::set<std::string> names;
  for (const CLI::App* cmd : Subcommands(app)) names.insert(cmd->get_name());
  for (const auto& [name, text] : sections.commands) {
    if (names.count(name) == 0) {
      std::cerr << "drcat_make_man: " << sections_path
                << " describes a command drcat does not have: " << name << '\n';
      return 1;
    }
  }
  std::ostringstream page;
  WritePage(app, sections, page);
  std::ofstream out(output_path, std::ios::trunc);
  out << page.str();
  out.close();
  if (!out) {
    std::cerr << "drcat_make_man: cannot write " << output_path << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: drcat_make_man SECTIONS OUTPUT\n";
    return 2;
  }
  try {
    return MakePage(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "drcat_make_man: " << e.what() << '\n';
    return 1;
  }
}
