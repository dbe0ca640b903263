/*
 * Runs a stored block on request; an empty block is skipped.
 */
#include "command.h"

Command::Command(std::function<void()> block, QObject* parent) : QObject(parent), block_(std::move(block)) {}

void Command::execute()
{
    if (block_)
        block_();
}
