// The page as the server sends it: the template of web/assets/index.html with
// the current snapshot, the header, the alarms and the log written into it,
// so that a browser without script shows the values at once. The script then
// keeps them live through the same elements (data-signal holds a published
// name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "catalogue/catalogue.h"
#include "web/source.h"
#include "web/words.h"

namespace web {

struct PageInput {
    Lang lang = Lang::En;
    int unit = 1;                      // the unit shown
    std::string circuit;               // "A5": that circuit's view open; "" none
    Facts facts;
    Json::Value status;                // as /api/status gives it
    Json::Value snapshot;              // the unit's 801 tree; null before its first round
    // The snapshot's signals the catalogue describes, in order.
    const std::vector<catalogue::Signal>* signals = nullptr;
    bool history = false;              // a history file is kept, so energy can be counted
    bool energy_known = false;         // `energy` holds the last count
    EnergyDays energy;
};

// The template with each {{name}} replaced by its part and each {{t:words}}
// by the words in the page's language; every text from outside escaped.
std::string render_page(std::string_view tmpl, const PageInput& in);

// Text as HTML character data or a double-quoted attribute value.
std::string html(std::string_view text);

// JSON for a <script type="application/json"> element: no '<', '>' or '&'
// that could end it, as \u escapes.
std::string script_json(const Json::Value& v);

}  // namespace web
