# Registers alice, bob and carol at the shared kamailio: one test at a time holds those accounts
# (the lock "focus"), or a call or message of another test would fork to its bindings.
velk_add_test(test_connection SOURCES test_connection.cpp LABELS threads FIXTURES kamailio RESOURCES focus)
