// The JSON layer: the reader, the tree, escaping and records.
#pragma once

#include "json/escape.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
