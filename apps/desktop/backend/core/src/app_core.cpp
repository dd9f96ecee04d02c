/*
 * Converts customer records between JSON and their struct, and writes the preview counts as JSON.
 * A record is read from either an array of seven positional values or an object with named
 * members, and both paths end in the same struct. The first value that cannot be read ends the
 * parse with its error, so no half-filled record comes out. Text lengths are not checked here:
 * read_arg in args.cpp runs customer_limits on the finished record.
 */
#include "desktop/core/app_core.hpp"

#include <utility>

namespace desktop {

using proxy_core::json::Json;
using proxy_core::json::JsonError;
using proxy_core::json::OJson;
using proxy_core::json::Result;

namespace {

// Null gives an empty optional; this is how the array form leaves a value out, since its length is
// fixed.
Result<std::optional<std::string>> optional_text(const Json& v, std::string_view what) {
    // One named value returned on both paths: g++ 12 warns of an uninitialised string for a temporary here.
    std::optional<std::string> out;
    if (v.is_null()) return out;
    auto s = proxy_core::json::read_value<std::string>(v, what);
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return out;
}

// The array form: exactly the seven values in field order.
Result<CustomerHit> from_array(const Json& value) {
    // Must stay ahead of the indexing below, because operator[] on a const array does not check
    // its bounds.
    if (value.size() != 7) return std::unexpected(JsonError::wrong_length("CustomerHit", value.size(), 7));
    auto id = proxy_core::json::read_value<std::string>(value[0], "id");
    if (!id) return std::unexpected(id.error());
    std::optional<std::string> optionals[5];
    static constexpr std::string_view kNames[5] = {"customer_number", "last_name", "first_name", "company_name",
                                                   "birthdate"};
    // The id takes position 0, so kNames[i] belongs to value[i + 1]: i = 0 reads customer_number
    // from value[1], i = 4 reads birthdate from value[5].
    for (std::size_t i = 0; i < 5; ++i) {
        auto v = optional_text(value[i + 1], kNames[i]);
        if (!v) return std::unexpected(v.error());
        optionals[i] = std::move(*v);
    }
    auto url = proxy_core::json::read_value<std::string>(value[6], "record_url");
    if (!url) return std::unexpected(url.error());
    // Filled by position: the five optionals share one type, so a swapped pair would still compile
    // and mix up the names. Keep this order in step with kNames and the struct.
    return CustomerHit{std::move(*id),          std::move(optionals[0]), std::move(optionals[1]),
                       std::move(optionals[2]), std::move(optionals[3]), std::move(optionals[4]),
                       std::move(*url)};
}

}  // namespace

OJson CustomerHit::to_json() const {
    OJson out = OJson::object();
    out["id"] = id;
    out["customer_number"] = or_null(customer_number);
    out["last_name"] = or_null(last_name);
    out["first_name"] = or_null(first_name);
    out["company_name"] = or_null(company_name);
    out["birthdate"] = or_null(birthdate);
    out["record_url"] = record_url;
    return out;
}

Result<CustomerHit> CustomerHit::from_json(const Json& value) {
    // The array form is picked out first; anything else goes through Object::record, whose error
    // is passed on.
    if (value.is_array()) return from_array(value);
    auto obj = proxy_core::json::Object::record(value, "CustomerHit");
    if (!obj) return std::unexpected(obj.error());
    auto id = obj->req<std::string>("id");
    if (!id) return std::unexpected(id.error());
    auto number = obj->opt<std::string>("customer_number");
    if (!number) return std::unexpected(number.error());
    auto last = obj->opt<std::string>("last_name");
    if (!last) return std::unexpected(last.error());
    auto first = obj->opt<std::string>("first_name");
    if (!first) return std::unexpected(first.error());
    auto company = obj->opt<std::string>("company_name");
    if (!company) return std::unexpected(company.error());
    auto birth = obj->opt<std::string>("birthdate");
    if (!birth) return std::unexpected(birth.error());
    auto url = obj->req<std::string>("record_url");
    if (!url) return std::unexpected(url.error());
    return CustomerHit{std::move(*id),      std::move(*number), std::move(*last), std::move(*first),
                       std::move(*company), std::move(*birth),  std::move(*url)};
}

OJson PreviewCounters::to_json() const {
    OJson out = OJson::object();
    out["open_jobs"] = open_jobs;
    out["pending_results"] = pending_results;
    return out;
}

}  // namespace desktop
