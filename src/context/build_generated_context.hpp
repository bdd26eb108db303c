// The application context: the one record keel needs to build the application, made from the
// tables that the build generates out of capabilities/ (configuration, package information,
// default window icon, embedded page, permission manifests, resolved command access).
#pragma once

#include "keel/context.hpp"

#include <expected>
#include <string>

namespace korva::context {

// The embedded assets: "/index.html" -> the Brotli-compressed placeholder page. Constant data;
// callable from any thread.
keel::Assets embedded_assets();

// Builds the whole context from constants, taking the assets (moved in). Meant for the
// context-creation thread; touches no global state, reads no file or environment. Fails only if a
// generated pattern does not compile or the version text does not parse, which the build already
// rules out: the error text then says which.
std::expected<keel::Context, std::string> build_generated_context(keel::Assets assets);

}  // namespace korva::context
