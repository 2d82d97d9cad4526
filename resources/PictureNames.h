#pragma once
// The screen pictures, by the names the reader loads them with, and the spots where
// MainCanvas paints numbers over them. One list for the screens, the picture
// generator and the tests, so a renamed picture or a moved number cannot drift apart
// from the artwork.
//
// Every name exists twice in the resources: ":/pictures/<Name>.png" for a reader
// mounted upright and ":/pictures/<Name>_180.png", the same picture turned half a turn,
// for a reader mounted upside down.

#include <array>
#include <string_view>

namespace pellindrow::pictures {

inline constexpr int Width = 320;
inline constexpr int Height = 240;

inline constexpr std::string_view CardReaderBackgroundMain = "CardReader_Background_Main";
inline constexpr std::string_view CourtesyPlays = "Courtesy_Plays";
inline constexpr std::string_view AddMoreYouHave = "Add_More_You_Have";
inline constexpr std::string_view CardNotValid = "Card_Not_Valid";
inline constexpr std::string_view SwipeCardToCheckYourBalance = "Swipe_Card_To_Check_Your_Balance";
inline constexpr std::string_view CongratulationsYouWon = "Congratulations_You_Won";
inline constexpr std::string_view TicketsDisabled = "Tickets_Disabled";
inline constexpr std::string_view FreePlay = "Free_Play";
inline constexpr std::string_view NotConnected = "Not_connected";
inline constexpr std::string_view OutOfService = "Out_of_service";
inline constexpr std::string_view PleaseWait = "Please_Wait";
inline constexpr std::string_view SwipeCardToCollectPrizeTickets = "Swipe_Card_To_Collect_Prize_Tickets";
inline constexpr std::string_view ThankYouYouHave = "Thank_You_You_Have";
inline constexpr std::string_view YouHaveBalanceScreen = "You_Have_Balance_Screen";

// Suffix of the file for a reader turned by 180 degrees.
inline constexpr std::string_view RotatedSuffix = "_180";

inline constexpr std::array<std::string_view, 14> All = {
    CardReaderBackgroundMain,
    CourtesyPlays,
    AddMoreYouHave,
    CardNotValid,
    SwipeCardToCheckYourBalance,
    CongratulationsYouWon,
    TicketsDisabled,
    FreePlay,
    NotConnected,
    OutOfService,
    PleaseWait,
    SwipeCardToCollectPrizeTickets,
    ThankYouYouHave,
    YouHaveBalanceScreen,
};

enum class Ink { White, Black };

struct Band {
    int left, top, width, height;
};

// One number painted over a picture: bold Helvetica of `size` points (one point per
// pixel on the reader's screen), centred horizontally on x with y as the baseline.
// (x, y) is the anchor upright; (x180, y180) the anchor when the reader is turned,
// where the text is rotated half a turn about that point.
// `band` is the area the picture keeps plain for the number, in the upright
// picture's coordinates (the _180 file carries it turned with everything else):
// dark under white ink, light under black ink, wide enough for any balance.
struct NumberSpot {
    std::string_view picture;
    int size;
    Ink ink;
    int x, y;
    int x180, y180;
    Band band;
};

inline constexpr std::array<NumberSpot, 8> NumberSpots = {{
    {CourtesyPlays, 60, Ink::White, 160, 216, 160, 24, {0, 148, 320, 92}},
    {ThankYouYouHave, 60, Ink::White, 160, 216, 160, 24, {0, 148, 320, 92}},
    {AddMoreYouHave, 60, Ink::White, 160, 216, 160, 24, {0, 148, 320, 92}},
    // E-ticket balance, then money balance.
    {YouHaveBalanceScreen, 45, Ink::Black, 152, 184, 168, 58, {0, 132, 320, 66}},
    {YouHaveBalanceScreen, 55, Ink::White, 152, 94, 168, 145, {0, 36, 320, 68}},
    {CongratulationsYouWon, 50, Ink::Black, 152, 162, 165, 80, {0, 104, 320, 68}},
    {TicketsDisabled, 50, Ink::Black, 152, 162, 165, 80, {0, 104, 320, 68}},
    {SwipeCardToCollectPrizeTickets, 35, Ink::Black, 152, 194, 165, 48, {0, 152, 320, 54}},
}};

}  // namespace pellindrow::pictures
