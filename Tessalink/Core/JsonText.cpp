#include "Tessalink/Core/JsonText.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace Tessalink {
namespace {

using Json = nlohmann::ordered_json;

// Builds the value as nlohmann's own parse does, and keeps the reader's error where parse would
// throw it, so one reading gives either. (The library's non-throwing parse says nothing of why
// it refused a text; reading the text again to find out would double the cost of every refusal.)
class ValueBuilder final : public nlohmann::json_sax<Json> {
public:
    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(Json(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& key) override {
        // A repeated key keeps its first place and takes the later value, as parse does.
        member_ = &(*open_.back())[std::move(key)];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        error_ = JsonSyntaxError{error.what(), dynamic_cast<const Json::out_of_range*>(&error) != nullptr};
        return false;
    }

    std::expected<Json, JsonSyntaxError> result() && {
        if (error_) {
            return std::unexpected(std::move(*error_));
        }
        return std::move(root_);
    }

private:
    // Where a value read now goes: the whole text, the end of the open array, or the member
    // whose key was just read. Containers that are not innermost do not change while a value
    // inside them is being read, so the pointers held stay valid.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (open_.back()->is_array()) {
            open_.back()->push_back(std::move(value));
            return &open_.back()->back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool add(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    std::optional<JsonSyntaxError> error_;
};

}  // namespace

std::expected<Json, JsonSyntaxError> parseJsonText(std::string_view text) {
    ValueBuilder builder;
    Json::sax_parse(text.begin(), text.end(), &builder);
    return std::move(builder).result();
}

std::expected<const Json*, std::string> jsonMember(const Json& object, const std::string& key) {
    if (!object.is_object()) {
        return std::unexpected(
            Json::type_error::create(304, std::string("cannot use at() with ") + object.type_name(), &object).what());
    }
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::unexpected(Json::out_of_range::create(403, "key '" + key + "' not found", &object).what());
    }
    return &*found;
}

}  // namespace Tessalink
