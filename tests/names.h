// The name of a row of a table of cases, for GoogleTest: its name field.
#ifndef NAMES_H
#define NAMES_H

#include <string>

#include <gtest/gtest.h>

template <typename Case>
std::string
case_name(const testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

#endif
