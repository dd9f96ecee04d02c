// Writing an examination request as one GDT record of type 6302: twelve fields in a fixed order,
// with the record length (8100) as the real byte count of the finished record.
#pragma once

#include <expected>
#include <string>

#include "gdt/line.hpp"
#include "gdt/message.hpp"

namespace gdt {

// ValueTooLong when an encoded text exceeds 990 bytes. Control characters in the patient's texts and the
// examination type (which come from the cloud) are written as blanks so that they cannot end a line early.
std::expected<std::string, GdtError> write_6302(const ExamRequest& request);

// `text` with every control character (U+0000-U+001F, U+007F-U+009F) replaced by one blank.
std::string blank_controls(std::string_view text);

}  // namespace gdt
