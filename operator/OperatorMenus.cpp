/*
 * Hands MainWindow two captureless callbacks, one that opens the administrator menu and one that
 * opens the employee menu.
 */
#include "operator/OperatorMenus.h"

#include "operator/AdminOptionsWindow.h"
#include "operator/EmployeeOptionsWindow.h"
#include "screens/MainWindow.h"

namespace pellindrow {

void installOperatorMenus()
{
    MainWindow::openAdminOptions = [] { AdminOptionsWindow::showWindow(); };
    MainWindow::openEmployeeOptions = [] { EmployeeOptionsWindow::showWindow(); };
}

}  // namespace pellindrow
