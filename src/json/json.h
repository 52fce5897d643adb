// The JSON layer: the tree, escaping and records.
#pragma once

#include "json/escape.h"
#include "json/record.h"
#include "json/value.h"
