#pragma once
// Replies to the page's requests: the failure replies, the reply protocol's
// id rule, the reply text and the script that hands it to the page.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::app {

// {"error": text, "ok": false}
nlohmann::json error_reply(std::string text);
nlohmann::json error_reply_str(std::string_view text);
// "bad request: " followed by the decoder's message.
std::string bad_request_error(std::string_view decoder_message);

// The request's "id" when it is an integer from 0 to 2^64-1 written without
// fraction or exponent; 0 in every other case.
std::uint64_t request_id(std::string_view text);

// The reply text: an object gets "id" (replacing the handler's), anything else
// goes out as it is; compact, keys sorted at every depth.
std::string reply_text(nlohmann::json reply, std::uint64_t id);

// The script that hands one reply text to the page's reply callback. Only
// the text's JSON string literal goes into it.
std::string reply_script(std::string_view reply);

}  // namespace kelvo::app
