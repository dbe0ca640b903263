# The contacts area: the rows and the user list over lists of the engine's own values.
ptt_add_test(test_ptt_contact_rows SOURCES test_contact_rows.cpp LIBS ptt_services_testsupport)
