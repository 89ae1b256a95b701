#include "platform/gui/message_box.h"

#include <gtk/gtk.h>

namespace kelvo::platform {

Answer ask_yes_no_warning(const std::string& title, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s",
                                             text.c_str());
  if (!dialog) return Answer::No;
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_YES ? Answer::Yes : Answer::No;
}

}  // namespace kelvo::platform
