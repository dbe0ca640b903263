# The message store's writes and reads against bare SQLite on the same rows (ratios).
velk_add_bench(bench_message_db SOURCES bench_message_db.cpp LIBS sqlite3)
