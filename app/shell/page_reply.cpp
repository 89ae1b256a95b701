#include "app/shell/page_reply.h"

#include "common/json.h"

namespace kelvo::app {

nlohmann::json error_reply(std::string text) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = std::move(text);
  reply["ok"] = false;
  return reply;
}

nlohmann::json error_reply_str(std::string_view text) { return error_reply(std::string(text)); }

std::string bad_request_error(std::string_view decoder_message) {
  return "bad request: " + std::string(decoder_message);
}

std::uint64_t request_id(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return 0;
  auto it = parsed->find("id");
  if (it == parsed->end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::string reply_text(nlohmann::json reply, std::uint64_t id) {
  if (reply.is_object()) reply["id"] = id;
  return to_wire(reply);
}

std::string reply_script(std::string_view reply) {
  std::string literal = to_wire(nlohmann::json(std::string(reply)));
  // Line and paragraph separators end a line in older script grammars.
  std::string safe;
  safe.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0) {
      safe += "\\u2028";
      i += 2;
    } else if (literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += "\\u2029";
      i += 2;
    } else {
      safe += literal[i];
    }
  }
  if (safe.size() < 2 || safe.front() != '"') safe = "\"\"";
  return "window.__tqReply&&window.__tqReply(" + safe + ")";
}

}  // namespace kelvo::app
