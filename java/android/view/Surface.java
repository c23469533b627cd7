package android.view;

/** Stand-in of a GPU surface: it only says whose surface it is. */
public class Surface {
  /** The object that made it (an ExternalSurfaceManager for external surfaces). */
  public final Object owner;
  public final int id;

  public Surface(Object owner, int id) {
    this.owner = owner;
    this.id = id;
  }
}
