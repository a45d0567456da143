#include "zephalt/permissions/command/parser.hpp"

namespace zephalt::permissions::command {

ParsedCommand parse_shell(std::string_view, ParseMode) { return {}; }
void end_word(ParserState&) {}
void end_command(ParserState&, bool) {}
std::size_t scan_expansion(ParserState&, std::string_view chars, std::size_t) { return chars.size(); }
std::optional<Parenthesised> scan_parenthesised(std::string_view, std::size_t) { return std::nullopt; }

}  // namespace zephalt::permissions::command
