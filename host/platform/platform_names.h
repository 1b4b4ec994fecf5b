// The names that differ by platform in the host's messages and help.
#ifndef BRENLOW_HOST_PLATFORM_NAMES_H
#define BRENLOW_HOST_PLATFORM_NAMES_H

#ifdef _WIN32
// Both branches define the same set of names, so code that uses them needs no platform test of its
// own; a name added to one branch has to be added to the other.
#define BRENLOW_HOST_LIBRARY_NAME "brenlow.dll"
// Breaks its own lines but has no line end after the last, unlike the example and the heading
// below, which carry theirs.
#define BRENLOW_HOST_LIBRARY_HELP                                                                  \
    "driver library (default: brenlow.dll beside the program,\n"                                   \
    "then in the folder above)"
#define BRENLOW_HOST_PORT_EXAMPLE "COM3"
#define BRENLOW_HOST_PORT_VALUE "NAME"
// The escaped backslashes come out as \\.\COM3 in the help.
#define BRENLOW_HOST_PORT_HELP                                                                     \
    "COM port, COM3 or \\\\.\\COM3 (needed: the built-in simulator\n"                              \
    "needs Linux); one program per port: one in use is refused"
// The last number is a count, not an end: D:100:2 covers 100 and 101, M:0:16 covers 0 to 15.
#define BRENLOW_HOST_FIRST_EXAMPLE                                                                 \
    "  brenlow-host --port COM3 --var D:100:2 --var M:0:16 --json\n"                               \
    "      read D 100-101 and M 0-15 once from the controller on COM3, as JSON\n"
#define BRENLOW_HOST_SIM_HEADING "Embedded simulator (Linux only):\n"
#else
// BRENLOW_LIBRARY_SONAME has to be a string literal, because the help text below joins it to its
// neighbours by literal concatenation.
#define BRENLOW_HOST_LIBRARY_NAME BRENLOW_LIBRARY_SONAME
#define BRENLOW_HOST_LIBRARY_HELP                                                                  \
    "driver library (default: " BRENLOW_LIBRARY_SONAME " where the\n"                              \
    "install puts it, then that of the build tree)"
#define BRENLOW_HOST_PORT_EXAMPLE "/dev/ttyUSB0"
#define BRENLOW_HOST_PORT_VALUE "PATH"
#define BRENLOW_HOST_PORT_HELP                                                                     \
    "serial port, pseudo-terminal or a link to one (default: start\n"                              \
    "brenlow-sim on a pseudo-terminal); one program per port: one\n"                               \
    "in use is refused, naming the program that holds it"
// Works without --port, unlike the Windows example, because the simulator is the default here.
#define BRENLOW_HOST_FIRST_EXAMPLE                                                                 \
    "  brenlow-host --var D:100:2 --var M:0:16 --json\n"                                           \
    "      read D 100-101 and M 0-15 once from the built-in simulator, as JSON\n"
#define BRENLOW_HOST_SIM_HEADING "Embedded simulator (without --port):\n"
#endif

#endif
