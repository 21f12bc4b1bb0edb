# WN_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize-test).
option(WN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
