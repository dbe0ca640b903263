# The group details: the edit of a group saved to the directory through PttService, read back
# by a second core on the same account, and group advertisements received by engine drivers.
# Logging in meets the engine's threads in our code; PoC connected opens the pre-established
# session at kamailio's focus port (hence the focus lock).
ptt_add_test(test_ptt_group_details_edit SOURCES test_group_details_edit.cpp LABELS threads FIXTURES kamailio
             RESOURCES focus LIBS ptt_services_testsupport)
target_include_directories(test_ptt_group_details_edit PRIVATE ${PROJECT_SOURCE_DIR}/razirur/tests)
target_compile_definitions(test_ptt_group_details_edit PRIVATE VELK_DRIVER_PATH="$<TARGET_FILE:velk_driver>")
add_dependencies(test_ptt_group_details_edit velk_driver)
