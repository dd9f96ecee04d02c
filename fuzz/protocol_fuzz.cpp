// Cloud answers and stored records through every strict reader of the wire records: none may crash, and a
// usable payload must write and read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy_core/records/protocol.hpp"

using namespace proxy_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_skipped_lenient(text);
    (void)read_skipped_files(text);
    auto doc = json::parse(text);
    if (!doc) return 0;
    // An invalid payload reads back with another reason by design; the two usable variants must round-trip.
    if (auto payload = JobPayload::from_json(*doc); payload && !payload->invalid()) {
        auto again = JobPayload::parse(payload->to_json_text());
        if (!again || !(*again == *payload)) std::abort();
    }
    (void)JobListResponse::from_json(*doc);
    (void)HelloResponse::from_json(*doc);
    (void)MeResponse::from_json(*doc);
    (void)CustomerLookupResponse::from_json(*doc);
    (void)read_customer_list(*doc);
    (void)read_data_envelope(*doc);
    (void)Patient::from_json(*doc);
    (void)Measurement::from_json(*doc);
    (void)PatientMatch::from_json(*doc);
    (void)read_job_status(*doc);
    (void)DeviceConfig::from_json(*doc);
    return 0;
}
