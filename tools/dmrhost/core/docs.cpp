/*
 * Generates the man page and the bash completion from the same data that --help uses, so a new
 * command or option appears in them without an edit here. DescribeCommands gathers a CommandDoc
 * from each registered command that gives one, sorted by name, and its result is what ManPage and
 * BashCompletion take. ManPage escapes help text through Roff and RoffLine and lays out
 * descriptions with Description. BashCompletion writes a shell function whose case branches hold
 * each command's options.
 */
#include "core/docs.h"

#include <algorithm>
#include <sstream>

#include "core/version.h"

namespace dmrhost {
namespace {

// Text as roff shows it: backslashes and minus signs escaped, and no line that
// starts with a control character.
std::string Roff(const std::string& text) {
    // One pass over the input, so the backslashes it adds are not escaped again: "--baud" becomes
    // "\-\-baud".
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

std::string RoffLine(const std::string& line) {
    // A line that starts with a dot or an apostrophe would be read as a request and vanish from
    // the page; the zero-width \& in front prevents that, so ".log files" becomes "\&.log files".
    // Text placed in the middle of a line needs Roff alone.
    const std::string r = Roff(line);
    return (!r.empty() && (r[0] == '.' || r[0] == '\'')) ? "\\&" + r : r;
}

// A --help description: blank lines part paragraphs; indented lines (examples, lists)
// stay as written, the rest is filled.
void Description(std::ostringstream& out, const std::string& text) {
    std::istringstream in(text);
    bool verbatim = false;
    for (std::string line; std::getline(in, line);) {
        // A line of spaces alone is not indented but blank. It therefore closes an open verbatim
        // block and starts a paragraph, and the next indented line opens a new block.
        const bool indented = line.rfind(' ', 0) == 0 && line.find_first_not_of(' ') != std::string::npos;
        if (indented != verbatim) {
            out << (indented ? ".PP\n.RS\n.nf\n" : ".fi\n.RE\n");
            verbatim = indented;
        }
        if (line.find_first_not_of(' ') == std::string::npos) {
            out << ".PP\n";
            continue;
        }
        // Removes two characters of indent, as .RS indents the block already; deeper indent stays,
        // so four spaces leave two. An indented line has at least a space and one other character,
        // so substr(2) cannot throw.
        out << RoffLine(indented ? line.substr(2) : line) << "\n";
    }
    // Text may end inside a verbatim block; left open, it would carry no-fill mode and the indent
    // into the sections that follow.
    if (verbatim) out << ".fi\n.RE\n";
}

void OptionList(std::ostringstream& out, const std::vector<OptionDef>& defs) {
    for (const auto& o : defs) {
        // .TP takes the next input line as the tag and what follows as its body, so the names must
        // stay on one line and the help must start on a new one.
        out << ".TP\n";
        if (char letter = ShortOption(o.name)) out << "\\fB\\-" << letter << "\\fR, ";
        out << "\\fB\\-\\-" << Roff(o.name) << "\\fR";
        if (!o.valueName.empty()) out << " \\fI" << Roff(o.valueName) << "\\fR";
        out << "\n" << RoffLine(o.help) << "\n";
    }
}

// Goes by the placeholder in the help: an option that takes a path has to name its value FILE or
// PATH to get file names completed.
bool TakesFileName(const OptionDef& o) { return o.valueName == "FILE" || o.valueName == "PATH"; }

}  // namespace

std::vector<CommandDoc> DescribeCommands() {
    std::vector<CommandDoc> docs;
    // DescribeCommand runs each command through a shared global, so this belongs on the main
    // thread. Commands that give no description are left out.
    for (const auto& c : Commands())
        if (auto d = DescribeCommand(c)) docs.push_back(std::move(*d));
    // Registration happens in static constructors of separate source files, whose order the
    // language does not fix; sorting keeps the output the same from build to build.
    std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return docs;
}

std::string ManPage(const std::string& overview, const std::vector<CommandDoc>& docs) {
    std::ostringstream out;
    // The date field of .TH is left empty, so the page does not change with the day it is made.
    out << ".TH DMRHOST 1 \"\" \"" << Roff(VersionText()) << "\" \"User Commands\"\n"
        << ".SH NAME\ndmrhost \\- runs the radio modem driver module with a simulated modem\n"
        << ".SH SYNOPSIS\n.B dmrhost\n.I command\n[\\fIoptions\\fR]\n.br\n"
        << ".B dmrhost\n[\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR | \\fB\\-\\-man\\fR | "
           "\\fB\\-\\-completion bash\\fR]\n"
        << ".SH DESCRIPTION\n";
    Description(out, overview);
    out << ".SH COMMANDS\n";
    for (const auto& d : docs) out << ".TP\n.B " << Roff(d.name) << "\n" << RoffLine(d.summary) << "\n";
    // A second pass over the same list: the first gave each command its summary line, this one
    // gives it a section with description and options.
    for (const auto& d : docs) {
        out << ".SH \"DMRHOST " << Roff(d.name) << "\"\n.B dmrhost " << Roff(d.name) << "\n[\\fIoptions\\fR]\n.PP\n";
        Description(out, d.description);
        out << ".SS Options\n";
        OptionList(out, d.defs);
    }
    out << ".SH EXIT STATUS\n.TP\n.B 0\nthe command did its job\n.TP\n.B 1\nit could not\n.TP\n.B 2\n"
        << "bad arguments\n.TP\n.B 128+N\nended by signal N (130 for Ctrl\\-C) before it was done\n"
        << ".SH FILES\n.TP\n.I " << Roff("$XDG_STATE_HOME/dmrhost/") << ", \\fI" << Roff("~/.local/state/dmrhost/")
        << "\\fR\nthe module's debug output, a new file per run (COMMAND\\-DATE\\-TIME\\-PID.log) unless "
           "\\fB\\-\\-debug\\-log\\fR names one; the current folder when neither can be written\n";
    return out.str();
}

std::string BashCompletion(const std::vector<CommandDoc>& docs) {
    std::ostringstream out;
    // Command and option names go into the script unquoted or inside double quotes without
    // escaping, so they must hold no characters special to the shell.
    out << "# bash completion for dmrhost; made by 'dmrhost --completion bash'.\n"
        << "_dmrhost() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} words=\"\" files=\"\"\n"
        << "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        << "        COMPREPLY=($(compgen -W \"help --help --version";
    for (const auto& d : docs) out << " " << d.name;
    out << "\" -- \"$cur\"))\n        return\n    fi\n    case ${COMP_WORDS[1]} in\n";
    // One case branch per command. Options x and y that both take files give files="--x|--y".
    for (const auto& d : docs) {
        std::string words, files;
        for (const auto& o : d.defs) {
            words += (words.empty() ? "--" : " --") + o.name;
            if (char letter = ShortOption(o.name)) words += std::string(" -") + letter;
            if (TakesFileName(o)) files += (files.empty() ? "--" : "|--") + o.name;
        }
        out << "        " << d.name << ") words=\"" << words << "\" files=\"" << files << "\" ;;\n";
    }
    // An unknown command gets no suggestions. The bars around both sides of the test make whole
    // names match: "--x" is found in "|--x|--y|", but not in "|--xy|".
    out << "        *) return ;;\n    esac\n"
        << "    if [ -n \"$files\" ] && [[ \"|$files|\" == *\"|$prev|\"* ]]; then\n"
        << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n        return\n    fi\n"
        << "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        << "}\ncomplete -o filenames -F _dmrhost dmrhost\n";
    return out.str();
}

}  // namespace dmrhost
