// The page's own words in English and Chinese; signal and alarm names are
// the plug-in's and stay as they are.
#pragma once

#include <string>

#include <json/value.h>

namespace web {

enum class Lang { En, Zh };

// "en" or "zh"; anything else is `fallback`.
Lang lang_from(const std::string& text, Lang fallback);
const char* lang_code(Lang lang);

// The word in the language; the English text itself when it has no
// translation.
std::string say(Lang lang, const std::string& en);

// Every word in the language, keyed by its English text: for the script.
Json::Value words_json(Lang lang);

}  // namespace web
