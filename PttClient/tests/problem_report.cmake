# The problem report: its password-protected archive read back by unzip, the log files it
# joins, the mail through xdg-email to a mailto handler of the test's own (or the alert
# without one), and the settings row of the running program.
ptt_add_test(test_ptt_problem_report SOURCES test_problem_report.cpp
             LIBS ptt_settings_testsupport ptt_services_testsupport)
