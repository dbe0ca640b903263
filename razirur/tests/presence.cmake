velk_add_test(test_notifier SOURCES test_notifier.cpp LABELS threads)
velk_add_test(test_publication SOURCES test_publication.cpp)
velk_add_test(test_presence SOURCES test_presence.cpp)
velk_add_test(test_presence_sipp SOURCES test_presence_sipp.cpp LABELS threads)
velk_add_test(test_presence_core SOURCES test_presence_core.cpp LABELS threads)
# Registers alice and bob at the shared kamailio and runs the resource-list server on the port
# kamailio sends list subscriptions to: it holds the accounts and that port.
velk_add_test(test_presence_e2e SOURCES test_presence_e2e.cpp LABELS threads FIXTURES kamailio RESOURCES focus rls)
target_compile_definitions(test_presence_e2e PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(test_presence_e2e velk_driver)
