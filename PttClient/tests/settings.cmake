# The settings area and the screen foundation under it: the table view, behaviours, the
# validator and shake, the settings rows and screens, about and partner.
ptt_add_test(test_ptt_table_view SOURCES test_table_view.cpp test_behaviors.cpp)
