// The staff card operations: recognising staff cards and recording what staff do.
// The back office decides; the reader only asks and records. The two records go
// through the outbox, so one the back office did not get is delivered later.

#include "app/App.h"
#include "backoffice/Outbox.h"
#include "backoffice/Reply.h"

namespace pellindrow {

namespace {
constexpr int kTimeout = 30;
}

QString App::StaffCardLookup(const QString& bcode)
{
    StaffCardNum = bcode;
    const HttpReply reply = Send(Address(QStringLiteral("qel_staffcardlookup.php?bcode="), bcode), kTimeout);
    return GetXMLValue(QStringLiteral("<staffid>"), reply.body);
}

QString App::StaffPermitted(const QString& staff_id, const QString& access_id)
{
    const HttpReply reply = Send(Address(QStringLiteral("staffpermitted.php?staff_id="), staff_id,
                                         {{QStringLiteral("&device_id="), Device_Id},
                                          {QStringLiteral("&staffcardaccess_id="), access_id}}),
                                 kTimeout);
    return GetXMLValue(QStringLiteral("<status>"), reply.body);
}

void App::StaffCardAction(const QString& function, const QString& nofreeplays)
{
    outbox().submit(QStringLiteral("StaffCardAction"),
                    Address(QStringLiteral("qel_staffcardaction.php?staffcardnum="), StaffCardNum,
                            {{QStringLiteral("&device_id="), Device_Id},
                             {QStringLiteral("&function="), function},
                             {QStringLiteral("&nofreeplays="), nofreeplays},
                             {QStringLiteral("&location_id="), Location_Id}}),
                    kTimeout);
}

void App::AddCourtesyTrans(const QString& bcode)
{
    outbox().submit(QStringLiteral("AddCourtesyTrans"),
                    Address(QStringLiteral("qel_addcourtesy_trans.php?bcode="), bcode,
                            {{QStringLiteral("&device_id="), Device_Id},
                             {QStringLiteral("&nofreeplays="), QString::number(FreeCoinUps)},
                             {QStringLiteral("&staffcardnum="), StaffCardNum}}),
                    kTimeout);
}

}  // namespace pellindrow
