# Colour scheme of the LED swirl effect. The reader writes this file afresh at every
# start with its colours filled in. Each colour is a number 0xRRBBGG: two hex digits
# each of red, blue and green, in that order.

SWIRL_BLEND = #KRO1#
SWIRL_FIRST = #KRO2#
SWIRL_SECOND = #KRO3#
