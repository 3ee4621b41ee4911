// Every fixed message text of the system, in one place.
// Grouped by the area that raises or shows it.
#pragma once

// ---- Message queue and threads -------------------------------------------------
inline constexpr const char* SOutOfMemory = "Out of memory!";
inline constexpr const char* SThreadDoesNotRespondToInit =
    "The thread does not respond to the INIT command";

// ---- Communication ports ---------------------------------------------------------
inline constexpr const char* SCommPortActiveChange =
    "Cannot change the communication port properties while it's active!";
inline constexpr const char* SInvalidProtocolDriver = "The component is not a valid protocol driver";
