/*
 * Turns feed XML into the single newest release, and ranks dotted version strings. One expat pass
 * drives the handlers, which share a ParseState: onStart and onEnd keep the path of open elements,
 * onText gathers the current element's text, and onEnd files that text into the item being read.
 * When an item closes, it replaces the best one so far if compareVersions ranks it higher, so the
 * order of items in the feed does not matter. The doctype and entity handlers stop the parser and
 * leave a reason, which parseUpdateFeed reports ahead of expat's own error.
 */
#include "host-app/update/UpdateFeed.hpp"

#include <charconv>
#include <vector>

#include <expat.h>

namespace Pelmaris {

namespace {

struct ParseState {
    // Held so that the handlers, which receive only this state, can stop the parse.
    XML_Parser parser = nullptr;
    std::vector<std::string> path;  // element names from the root
    std::string text;
    // The item being read; it counts for nothing until its end tag is reached.
    UpdateRelease current;
    std::optional<UpdateRelease> newest;
    bool sawRoot = false;
    // Not empty once a handler has stopped the parse on purpose.
    std::string refusal;
};

std::string localName(const XML_Char* name) {
    // Namespaces are reported as "uri|local"; the Sparkle-style elements are matched by their
    // local name so any prefix works.
    std::string_view full(name);
    // Searched from the right because a namespace URI may itself contain the separator, while a
    // local name cannot.
    const auto bar = full.rfind('|');
    return std::string(bar == std::string_view::npos ? full : full.substr(bar + 1));
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // Blank text has to leave here: substr throws when its start is npos.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
    auto* state = static_cast<ParseState*>(data);
    state->sawRoot = true;
    state->path.push_back(localName(name));
    state->text.clear();
    // Starts every item from blank fields, so one without a link cannot inherit the page of the
    // item before it.
    if (state->path.back() == "item") {
        state->current = {};
    }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    auto* state = static_cast<ParseState*>(data);
    const auto name = state->path.back();
    // Only direct children of an item count. The path rss, channel, link fails this test, so the
    // channel's own link is never taken for a release page.
    const bool inItem = state->path.size() >= 2 && state->path[state->path.size() - 2] == "item";
    const auto value = trimmed(state->text);
    if (inItem && name == "version") {
        state->current.version = value;
    } else if (inItem && name == "shortVersionString") {
        state->current.displayVersion = value;
    } else if (inItem && name == "link") {
        // Only pages we can open safely are kept; anything else is never opened.
        state->current.pageURL = value.starts_with("https://") ? value : std::string();
    } else if (name == "item" && !state->current.version.empty()) {
        // Filled in only at the item's end, because the two version elements may come in either
        // order.
        if (state->current.displayVersion.empty()) {
            state->current.displayVersion = state->current.version;
        }
        // Strictly greater, so of two items with equal versions the first one stays. With 0.9,
        // 0.10 and 0.10 in turn, the second item is kept.
        if (!state->newest || compareVersions(state->current.version, state->newest->version) > 0) {
            state->newest = state->current;
        }
    }
    state->path.pop_back();
    state->text.clear();
}

// Expat may hand over one element's text in several pieces, so they are appended until the element
// ends. The length is tested before the append, so the text can pass 4096 by part of one piece,
// and later pieces are dropped.
void XMLCALL onText(void* data, const XML_Char* s, int length) {
    auto* state = static_cast<ParseState*>(data);
    if (state->text.size() < 4096) {
        state->text.append(s, static_cast<std::size_t>(length));
    }
}

// A feed has no business declaring a DTD or entities; refusing them closes the door on entity
// expansion and external fetches whatever the parser's own defences.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* state = static_cast<ParseState*>(data);
    state->refusal = "the feed declares a document type";
    XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
    auto* state = static_cast<ParseState*>(data);
    state->refusal = "the feed declares an entity";
    XML_StopParser(state->parser, XML_FALSE);
}

}  // namespace

std::expected<std::optional<UpdateRelease>, std::string> parseUpdateFeed(std::string_view xml) {
    // This limit also keeps the size within int for the XML_Parse call below.
    if (xml.size() > updateFeedLimit) {
        return std::unexpected("the feed is larger than " + std::to_string(updateFeedLimit) + " bytes");
    }
    XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
    if (parser == nullptr) {
        return std::unexpected(std::string("no memory for the feed parser"));
    }
    ParseState state;
    state.parser = parser;
    // The handlers run inside XML_Parse on this thread, so a pointer to a local is valid for as
    // long as they use it.
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetEntityDeclHandler(parser, onEntity);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const auto status = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    std::string error;
    // Tested first because a stopped parse also returns an error status, and would otherwise be
    // reported as malformed XML.
    if (!state.refusal.empty()) {
        error = state.refusal;
    } else if (status != XML_STATUS_OK) {
        error = std::string("the feed is not well-formed XML (") + XML_ErrorString(XML_GetErrorCode(parser)) +
                " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ")";
    } else if (!state.sawRoot) {
        error = "the feed is empty";
    }
    // Freed only now, since the error text above still reads the code and line number from the
    // parser.
    XML_ParserFree(parser);
    if (!error.empty()) {
        return std::unexpected(error);
    }
    return state.newest;
}

// Works through both strings from the left and returns at the first part that differs. For "0.10"
// and "0.9" the first parts tie at 0, then 10 beats 9 and the result is 1.
int compareVersions(std::string_view a, std::string_view b) {
    // Cuts the first part off s and leaves the rest. Without a dot it takes the whole string and
    // leaves s empty, which is what ends the loop.
    auto next = [](std::string_view& s) {
        const auto dot = s.find('.');
        auto part = s.substr(0, dot);
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        return part;
    };
    while (!a.empty() || !b.empty()) {
        const auto pa = next(a);
        const auto pb = next(b);
        unsigned long long na = 0;
        unsigned long long nb = 0;
        // A part is a number only if from_chars consumes all of it, so "2b" is text even though it
        // starts with a digit.
        const bool numA = !pa.empty() && std::from_chars(pa.data(), pa.data() + pa.size(), na).ptr == pa.data() + pa.size();
        const bool numB = !pb.empty() && std::from_chars(pb.data(), pb.data() + pb.size(), nb).ptr == pb.data() + pb.size();
        // A missing part counts as 0, so "1.0" equals "1".
        if ((numA || pa.empty()) && (numB || pb.empty())) {
            if (na != nb) {
                return na < nb ? -1 : 1;
            }
            continue;
        }
        // A number ranks above text in the same place: "1.2b" comes before "1.2".
        if (numA != numB) {
            return numA ? 1 : -1;
        }
        if (const int c = pa.compare(pb); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

}  // namespace Pelmaris
