# The shell: log destinations and process signals, the window manager, the login and
# pass-code screens, and the program itself.
ptt_add_test(test_ptt_logger SOURCES test_logger.cpp)
