#pragma once

#include <string>

// The sentences the account shows the user; callers show them unchanged.
namespace qv::messages {

inline constexpr const char* signInFirst = "Sign in to quorVane to use Quorvane Voice.";
inline constexpr const char* unreachable = "Couldn't reach quorVane - check your internet connection.";
// Follows the service's domain name.
inline constexpr const char* notThereYet = " doesn't have this yet - the website needs updating.";
inline constexpr const char* signedOut = "You've been signed out of quorVane. Sign in again in Settings.";
inline constexpr const char* couldNotSignIn = "Couldn't sign in. Try again.";
inline constexpr const char* noWords = "quorVane sent back no words.";
inline constexpr const char* voiceUnavailable = "Voice typing isn't available right now.";
inline constexpr const char* sentNothing = "quorVane sent back nothing.";
inline constexpr const char* connectionLost =
    "The connection was lost before the answer came. Try asking again.";
inline constexpr const char* saved = "Saved.";

// A failed answer that carries no message of its own.
inline std::string failedWithStatus(int status) {
  return "quorVane couldn't do that (error " + std::to_string(status) + ").";
}

}  // namespace qv::messages
