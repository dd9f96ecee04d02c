// The text checks every subsystem uses, under the relay core's names: they live in platform/utf8, below the GDT
// reader too, so that there is one decoder and one way to show a text from outside.
#pragma once

#include "platform/utf8.hpp"

namespace proxy_core {

using platform::escape_controls;
using platform::first_control;
using platform::is_valid_utf8;
using platform::lossy_utf8;
using platform::quoted_line;
using platform::shown_line;
using platform::shown_text;

}  // namespace proxy_core
