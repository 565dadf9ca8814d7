// The one check that keeps host-changing tests inside the test sandbox
// (tests/sandbox/run-in-sandbox.sh).
//
// The sandbox writes /run/qorin-sandbox into its private /run: the identities
// of its mount and network namespaces, one per line, as /proc/self/ns/mnt and
// /proc/self/ns/net read them. A process is inside the sandbox when that file
// names its own namespaces. An environment variable could be inherited or set
// by hand; the namespaces of the process cannot be faked by accident, and on
// the machine itself the file is absent or names namespaces that are not the
// process's own.
//
// Every test declared with SANDBOX in qorin_test gets a main that calls
// require_sandbox() before any test runs; a suite or a helper may also call
// it, or ask sandbox_refusal(), itself.
#pragma once

#include <optional>
#include <string>

namespace qorin::test {

// The marker the sandbox writes.
inline constexpr const char* kSandboxMarker = "/run/qorin-sandbox";

// Empty inside the sandbox; otherwise the reason this process is not in it.
// Reads only; safe to call from any thread.
std::optional<std::string> sandbox_refusal();

inline bool in_sandbox() { return !sandbox_refusal().has_value(); }

// Returns inside the sandbox. Elsewhere it prints why this program refuses
// to run to standard error and exits with status 2, before anything else.
void require_sandbox();

}  // namespace qorin::test
