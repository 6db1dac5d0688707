// dmrhost's man page and shell completion, made from the command table and each
// command's --help (its description and option list), so they never disagree.
#pragma once

#include <string>
#include <vector>

#include "core/common_options.h"

namespace dmrhost {

// Every command of the table, sorted by name, as its --help describes it.
std::vector<CommandDoc> DescribeCommands();

// The man page (roff, man macros). `overview` is the text 'dmrhost --help' starts with.
std::string ManPage(const std::string& overview, const std::vector<CommandDoc>& docs);

// A bash completion script: commands, then each command's options; file names after
// an option that takes a FILE or a PATH.
std::string BashCompletion(const std::vector<CommandDoc>& docs);

}  // namespace dmrhost
