// The default noise-sigma table of the tuning (words 1 .. 128), as q / 65536:
// entry i is the noise sigma at sample level i * 256 as a fraction of the
// STRELL_SAMPLE_LEVELS levels (entry 127 at 32512). Header-only, so that the
// host program's built-in sensor draws the noise this table describes.
#pragma once

#include <cstdint>

inline constexpr int32_t kDefaultNoiseSigmaQ16[128] = {
    65,   108,  135,  158,  175,  195,  212,  225,  238,  254,  266,  281,  292,  305,  317,  330,
    338,  350,  368,  375,  382,  393,  405,  415,  422,  431,  441,  451,  461,  470,  479,  489,
    499,  510,  521,  532,  543,  553,  563,  572,  581,  590,  598,  607,  615,  624,  632,  640,
    649,  657,  665,  673,  681,  689,  697,  705,  713,  720,  728,  736,  744,  752,  759,  767,
    775,  782,  790,  797,  804,  812,  819,  826,  834,  841,  848,  855,  862,  869,  875,  882,
    889,  896,  902,  909,  916,  922,  929,  935,  941,  948,  954,  960,  967,  973,  979,  985,
    991,  997,  1003, 1009, 1015, 1021, 1027, 1033, 1039, 1044, 1050, 1056, 1061, 1067, 1073, 1078,
    1084, 1089, 1095, 1100, 1106, 1111, 1117, 1122, 1127, 1133, 1138, 1143, 1148, 1154, 1159, 1164};
