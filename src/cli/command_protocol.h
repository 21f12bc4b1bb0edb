#pragma once

// The commands on the single-instance socket. The later start sends one
// frame with a JSON object (see platform/single_instance.h):
//   {"command": "run", "args": [...the command line...], "cwd": "/where"}
//   {"command": "quit"}
// and the instance answers with lines, each one compact JSON object:
//   {"out": "..."}       a result line, for standard output
//   {"err": "..."}       a message, for standard error
//   {"progress": "..."}  a step while it runs (shown on a terminal only)
//   {"ask": "pin", "device": "..."}  the PIN is wanted; the later start
//                        answers with a line {"pin": "1234"} or {"pin": null}
//   {"exit": n}          the end: the command's exit status
// An instance too old for commands drops the frame without an answer.

#include <QLatin1StringView>

namespace CommandProtocol {

inline constexpr QLatin1StringView Command{"command"};
inline constexpr QLatin1StringView Run{"run"};
inline constexpr QLatin1StringView Quit{"quit"};
inline constexpr QLatin1StringView Args{"args"};
inline constexpr QLatin1StringView Cwd{"cwd"};

inline constexpr QLatin1StringView Out{"out"};
inline constexpr QLatin1StringView Err{"err"};
inline constexpr QLatin1StringView Progress{"progress"};
inline constexpr QLatin1StringView Ask{"ask"};
inline constexpr QLatin1StringView AskPin{"pin"};
inline constexpr QLatin1StringView Device{"device"};
inline constexpr QLatin1StringView Pin{"pin"};
inline constexpr QLatin1StringView Exit{"exit"};

// A reply line longer than this is not ours.
inline constexpr qsizetype MaxLineBytes = 1024 * 1024;

} // namespace CommandProtocol
