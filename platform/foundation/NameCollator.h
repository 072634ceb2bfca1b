#pragma once
/// How names are ordered for people: case-insensitively, digit runs by value ("Room 2" before
/// "Room 10"), in the user's language. The C locale's collation sorts capitals first and numbers
/// by digit, so it gives way to English.

#include <QCollator>

QCollator FNNameCollator();
